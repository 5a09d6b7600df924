#include "station/station.h"

#include <mutex>

namespace korvex {

struct Station::State {
    StationJob job;
    std::string workerProgram;
    mutable std::mutex mutex;
    std::vector<SlotStatus> slots;
    EventSink sink;
};

Station::Station(StationJob job, std::string workerProgram) : state_(new State)
{
    state_->job = std::move(job);
    state_->workerProgram = std::move(workerProgram);
    int slot = 0;
    for (const std::string &port : state_->job.ports) {
        SlotStatus status;
        status.slot = ++slot;
        status.port = port;
        status.phase = "waiting";
        state_->slots.push_back(status);
    }
}

Station::~Station() = default;

bool Station::start(Listener, std::string *error)
{
    if (error)
        *error = "the station cannot run workers yet";
    return false;
}

void Station::stop() {}
bool Station::finished() const
{
    return true;
}
bool Station::waitFinished(int) const
{
    return true;
}
void Station::nextUnit(int) {}
void Station::setEventSink(EventSink sink)
{
    state_->sink = std::move(sink);
}
std::string Station::refusal() const
{
    return {};
}

std::vector<SlotStatus> Station::slots() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->slots;
}

StationTotals Station::totals() const
{
    return {};
}
int Station::exitStatus() const
{
    return 0;
}

bool LoadStationJob(const std::string &, StationJob *, std::string *message)
{
    if (message)
        *message = "station jobs cannot be read yet";
    return false;
}

}  // namespace korvex
