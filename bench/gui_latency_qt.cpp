// The clocks of gui_latency_bench on Qt's event loop: precise QTimers.

#include "gui_latency_loop.h"

#include "qt_view.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>

#include <memory>

namespace {

// Invalid until startLatencyClocks starts it; latencyClockMs returns 0 up to then.
QElapsedTimer loopClock;
// Created in startLatencyClocks and not as a static object, because a QTimer belongs to the thread
// that makes it and fires from that thread's event loop.
std::unique_ptr<QTimer> tickTimer;
std::unique_ptr<QTimer> stepTimer;

}  // namespace

void useLatencyView()
{
    UseQtView();
}

void startLatencyClocks(const std::function<void()> &tick, const std::function<void()> &step)
{
    loopClock.start();
    tickTimer = std::make_unique<QTimer>();
    // Qt's default coarse timers may be off by 5 percent; the precise type aims at millisecond
    // accuracy.
    tickTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(tickTimer.get(), &QTimer::timeout, tick);
    stepTimer = std::make_unique<QTimer>();
    QObject::connect(stepTimer.get(), &QTimer::timeout, step);
    tickTimer->start(1);
    stepTimer->start(50);
}

void stopLatencyClocks()
{
    // Deleting a timer also drops its connection, so the callback is not called again.
    tickTimer.reset();
    stepTimer.reset();
}

double latencyClockMs()
{
    return loopClock.isValid() ? double(loopClock.nsecsElapsed()) / 1e6 : 0.0;
}

std::string latencyViewName()
{
    return "Qt, " + QGuiApplication::platformName().toStdString() + " platform";
}
