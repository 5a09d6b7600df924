// korvex-sim as a host sees it: the bytes on a real pseudo-terminal, the
// transcript and the memory images it writes.
#include "sim_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using korvex_test::RawPort;
using korvex_test::SimProcess;
using korvex_test::TranscriptEntry;

namespace {

// Most reads below stop at XON, because the device's answers to a wake, a mode command or a record
// line normally end with it.
const char kXon = 0x11;
const char kXoff = 0x13;
// Addresses run from 0 to 0xB7FFF. An image file is compared as a whole, so it must be exactly
// this long even if a few bytes were programmed.
const std::size_t kImageBytes = 0xB8000;
// How long a test listens to be sure that no answer comes.
const double kSilenceS = 0.3;
// Generous limit for answers that should come at once (sanitizer builds).
const double kAnswerS = 3.0;

// Twelve bytes, closed by the '>' that readUntil waits for. The wire time test counts on that
// length.
const std::string kReply = "kvxblv1.0\r\n>";
// The RS485 form of the sync: ten sync bytes and a closing space, 11 bytes sent in one write
// instead of one byte at a time.
const std::string kBurst = "UUUUUUUUUU ";

// A file that cannot be opened gives an empty string, so a missing image fails the comparison with
// a full-size one.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators take the raw bytes; formatted reading would skip bytes that look
    // like white space.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses lstat so that the link itself is looked at. With stat, a leftover link whose terminal is
// already gone would count as removed.
bool exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// GoogleTest builds a new fixture for each test, so no simulator, port or transcript is shared
// between tests.
class KorvexSim : public ::testing::Test {
protected:
    // A simulator that crashed (or tripped a sanitizer) ends with another status.
    void TearDown() override
    {
        // Tests that already saw the simulator end through waitForExit or stop skip this; the
        // others get their exit status checked here.
        if (sim.running()) {
            EXPECT_EQ(sim.stop(), 0) << sim.stderrText();
        }
    }

    // The ASSERT macros return from the function they stand in without a value, so helpers that
    // use them have to be void.
    void startAndOpen(const std::vector<std::string> &args)
    {
        // The simulator must be up first: it picks the port and creates the link that comPath
        // names.
        ASSERT_TRUE(sim.start(args)) << sim.error();
        ASSERT_TRUE(port.open(sim.comPath())) << sim.comPath();
    }

    // Plain sync as a host does it: one 0x55 at a time until an answer waits.
    std::string syncPlain()
    {
        const auto begin = std::chrono::steady_clock::now();
        // An answer may arrive while another 0x55 is under way, so the number of sync bytes sent
        // differs from run to run. Tests that compare received bytes have to allow for that.
        // Without an answer the loop gives up after two seconds.
        while (port.pending() == 0 &&
               std::chrono::steady_clock::now() - begin < std::chrono::seconds(2)) {
            port.write("U");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Returns the bytes up to and including '>', so anything sent ahead of the identification
        // shows up in the comparison.
        return port.readUntil('>', kAnswerS);
    }

    // Accepts the default identification and nothing else; cases that change the reply call
    // syncPlain and compare for themselves.
    void connect() { ASSERT_EQ(syncPlain(), kReply); }

    // Wake, then ask for a programming mode; gives the mode answer.
    std::string enterMode(const std::string &command)
    {
        // The bare LF is the wake and is answered with CR LF XON. That answer has to be read off
        // before the command goes out, or the second readUntil would stop at the wake's XON. For
        // "pf\n" the returned text is XOFF, "pf+", CR LF, XON.
        port.write("\n");
        EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string("\r\n") + kXon);
        port.write(command);
        return port.readUntil(kXon, kAnswerS);
    }

    // Keeps the transcript's order and leaves out the RX and TX entries, which carry wire bytes.
    std::vector<std::string> events() const
    {
        std::vector<std::string> texts;
        for (const TranscriptEntry &entry : sim.transcript())
            if (entry.kind == "EVENT")
                texts.push_back(entry.data);
        return texts;
    }

    // Compares the whole text and looks once, without waiting. Call it when the event must already
    // be there, such as after waitForEvent or after listening for a while.
    bool hasEvent(const std::string &text) const
    {
        for (const std::string &event : events())
            if (event == text)
                return true;
        return false;
    }

    // Members are destroyed in reverse order, so the port closes before the simulator object goes.
    // TearDown runs before both.
    SimProcess sim;
    RawPort port;
};

// ---- identification ---------------------------------------------------------

struct SyncCase {
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // letters and digits.
    const char *name;
    std::vector<std::string> args;
    // Picks the burst or the single-byte sync, and with it the "sync rs485" or "sync plain" event
    // that is expected.
    bool rs485;
    // Everything the device sends for this sync, compared byte for byte. It must end in '>', or
    // the read runs into its time limit.
    std::string reply;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SyncCase. Without it, a failure would print the parameter as raw bytes.
void PrintTo(const SyncCase &c, std::ostream *out)
{
    *out << c.name;
}

class KorvexSimSync : public KorvexSim, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(KorvexSimSync, AnswersTheSync)
{
    const SyncCase &c = GetParam();
    startAndOpen(c.args);
    std::string reply;
    if (c.rs485) {
        port.write(kBurst);
        reply = port.readUntil('>', kAnswerS);
    } else {
        reply = syncPlain();
    }
    EXPECT_EQ(reply, c.reply);
    // Waiting here gives the transcript time to catch up, since the hasEvent that follows looks
    // just once.
    ASSERT_TRUE(sim.waitForEvent("connected", kAnswerS));
    EXPECT_TRUE(hasEvent(c.rs485 ? "sync rs485" : "sync plain"));

    // The wire holds what was exchanged, the answer after the bytes it answers.
    ASSERT_TRUE(sim.waitUntilSent(c.reply.size(), kAnswerS));
    const std::vector<TranscriptEntry> entries = sim.transcript();
    // A negative time means "not found yet". It makes the loop keep the first match and lets the
    // checks after it notice a missing entry.
    double syncEndS = -1.0;
    double firstTxS = -1.0;
    for (const TranscriptEntry &entry : entries) {
        // The burst is complete with its space, so the entry holding the space marks its end. For
        // a plain sync the first 'U' is enough, because later ones may cross the answer.
        if (entry.kind == "RX" && syncEndS < 0.0 &&
            entry.data.find(c.rs485 ? ' ' : 'U') != std::string::npos)
            syncEndS = entry.timeS;
        if (entry.kind == "TX" && firstTxS < 0.0)
            firstTxS = entry.timeS;
    }
    ASSERT_GE(syncEndS, 0.0);
    // Fails as well when no TX entry was found, since -1 lies below any valid sync time.
    EXPECT_GE(firstTxS, syncEndS);
    EXPECT_EQ(sim.sent(), c.reply);
    // Position 0 means the host's bytes start with the sync. What follows is left open because a
    // plain sync may have sent further 'U' bytes.
    EXPECT_EQ(sim.received().find(c.rs485 ? kBurst : "U"), 0u);
}

// short-reply=1 keeps one character before the '>', and without a number two are kept. long-reply
// puts 25 characters before it. The NUL bytes are built with a count because a string literal
// would end at the first of them.
INSTANTIATE_TEST_SUITE_P(
    Replies, KorvexSimSync,
    ::testing::Values(
        SyncCase{"Plain", {}, false, kReply}, SyncCase{"Rs485", {}, true, kReply},
        SyncCase{"Version", {"--version", "2.13"}, false, "kvxblv2.13\r\n>"},
        SyncCase{"EmptyVersion", {"--version", ""}, true, "kvxbl\r\n>"},
        SyncCase{"NulPrefix", {"--nul-prefix", "3"}, false, std::string(3, '\0') + kReply},
        SyncCase{"WrongId", {"--fault", "wrong-id"}, false, "abcdev1.0\r\n>"},
        SyncCase{"ShortReply", {"--fault", "short-reply=1"}, false, "k>"},
        SyncCase{"ShortReplyDefault", {"--fault", "short-reply"}, true, "kv>"},
        SyncCase{"LongReply", {"--fault", "long-reply"}, false, "kvxblv1.0-012345678901234>"}),
    [](const ::testing::TestParamInfo<SyncCase> &test) { return std::string(test.param.name); });

// The event gives the bytes in hex: 52 45 53 45 54 0d is "RESET" and CR. The sync that follows
// must still get the unchanged identification.
TEST_F(KorvexSim, PreStringIsRecordedAndIgnored)
{
    startAndOpen({});
    port.write("RESET\r");
    EXPECT_EQ(port.readFor(kSilenceS), "");
    connect();
    EXPECT_TRUE(hasEvent("prestring 52455345540d"));
}

// The recorded string is 4d 45 4e, "MEN": the final 'U' is 0x55 and is left out of it, yet it
// draws no answer because other bytes came right before it.
TEST_F(KorvexSim, APreStringEndingInTheSyncByteIsNoSync)
{
    startAndOpen({});
    port.write("MENU");
    EXPECT_EQ(port.readFor(kSilenceS), "");
    connect();
    EXPECT_TRUE(hasEvent("prestring 4d454e"));
}

// Writes the byte itself instead of calling connect, which would keep sending and so never leave
// the silence this case needs.
TEST_F(KorvexSim, ALoneSyncByteIsAnsweredAfterSilence)
{
    startAndOpen({});
    port.write("U");
    EXPECT_EQ(port.readUntil('>', kAnswerS), kReply);
    // Sync bytes after the answer are ignored; the line after them is served.
    port.write("UUUUUUUUUUUUUUUUUUUU\n");
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string("\r\n") + kXon);
    // Shows that the twenty extra sync bytes caused no second identification after the wake was
    // answered.
    EXPECT_EQ(port.readFor(kSilenceS), "");
}

// Tries both sync forms, the burst and then 30 single bytes, so that neither gets past the fault.
TEST_F(KorvexSim, SilentNeverAnswers)
{
    startAndOpen({"--fault", "silent"});
    port.write(kBurst);
    for (int i = 0; i < 30; ++i)
        port.write("U");
    EXPECT_EQ(port.readFor(kSilenceS), "");
    EXPECT_TRUE(sim.waitForEvent("sync ignored (silent)", kAnswerS));
    EXPECT_FALSE(hasEvent("connected"));
    EXPECT_EQ(sim.sent(), "");
}

// ---- programming -------------------------------------------------------------

TEST_F(KorvexSim, ProgramsFlashAndEepromIntoTheirImages)
{
    startAndOpen({"--flash-out", sim.path("flash.bin"), "--eeprom-out", sim.path("eeprom.bin")});
    connect();

    // Intel HEX records, whose bytes including the checksum add up to 0 modulo 256. In the first,
    // 0x10 plus the data sum 0x78 gives 0x88, so the checksum is 0x78. A type 02 record sets a
    // segment that counts times 16: B000 with offset 7FFF addresses 0xB0000 + 0x7FFF = 0xB7FFF.
    const std::vector<std::string> flashLines = {
        ":10000000000102030405060708090A0B0C0D0E0F78\n",
        ":10001000AA55FFFFFFFFFFFFFFFFFFFFFFFFFFFFEF\n",
        ":020000021000EC\n",  // segment 0x1000: 0x10000 on
        ":04000000DEADBEEFC4\n",
        ":02000002B0004C\n",
        ":017FFF000081\n",  // the last byte of the memory
    };
    // Collects every byte the device should send during the test, in order, for the comparison
    // with the transcript at the end. Each step that expects an answer has to add it here too.
    std::string exchanged = kReply;
    ASSERT_EQ(enterMode("pf\n"), std::string(1, kXoff) + "pf+\r\n" + kXon);
    exchanged += std::string("\r\n") + kXon + kXoff + "pf+\r\n" + kXon;
    for (const std::string &line : flashLines) {
        // One line at a time: the next is sent after the XON for the previous one. A stored line
        // is answered with XON alone, the end record with CR LF XON.
        port.write(line);
        ASSERT_EQ(port.readUntil(kXon, kAnswerS), std::string(1, kXon)) << line;
        exchanged += kXon;
    }
    port.write(":00000001FF\n");
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string("\r\n") + kXon);
    exchanged += std::string("\r\n") + kXon;
    // Seven lines are the six above plus the end record. The image is read after this event,
    // because another process writes the file.
    ASSERT_TRUE(sim.waitForEvent("programming of flash ended after 7 lines", kAnswerS));

    // Starts from erased memory, where each byte is 0xFF, and then sets what the records changed.
    // The fourteen FF bytes of the second record need no step of their own.
    std::string flash(kImageBytes, '\xFF');
    for (int i = 0; i < 16; ++i)
        flash[static_cast<std::size_t>(i)] = static_cast<char>(i);
    flash[0x10] = '\xAA';
    flash[0x11] = '\x55';
    flash.replace(0x10000, 4, "\xDE\xAD\xBE\xEF");
    flash[0xB7FFF] = '\0';
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print two strings of 753,664 bytes on a
    // mismatch.
    EXPECT_TRUE(readFile(sim.path("flash.bin")) == flash) << "flash image differs";

    // The EEPROM is a memory of its own; the flash stays as it is.
    ASSERT_EQ(enterMode("pe\n"), std::string(1, kXoff) + "pe+\r\n" + kXon);
    exchanged += std::string("\r\n") + kXon + kXoff + "pe+\r\n" + kXon;
    port.write(":0400100001020304E2\n");
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string(1, kXon));
    port.write(":00000001FF\n");
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string("\r\n") + kXon);
    exchanged += std::string(1, kXon) + "\r\n" + kXon;
    // The line count starts again with each mode command: one data line and the end record make 2,
    // although flash took seven before.
    ASSERT_TRUE(sim.waitForEvent("programming of eeprom ended after 2 lines", kAnswerS));

    std::string eeprom(kImageBytes, '\xFF');
    eeprom.replace(0x10, 4, "\x01\x02\x03\x04");
    EXPECT_TRUE(readFile(sim.path("eeprom.bin")) == eeprom) << "EEPROM image differs";
    EXPECT_TRUE(readFile(sim.path("flash.bin")) == flash) << "flash image changed";

    // The transcript holds every byte both ways.
    ASSERT_TRUE(sim.waitUntilSent(exchanged.size(), kAnswerS));
    EXPECT_EQ(sim.sent(), exchanged);
    std::string expectedRx = "\npf\n";
    for (const std::string &line : flashLines)
        expectedRx += line;
    expectedRx += ":00000001FF\n\npe\n:0400100001020304E2\n:00000001FF\n";
    const std::string received = sim.received();
    // Guards the subtraction in the next check: with fewer bytes received, the unsigned difference
    // would wrap and substr would throw.
    ASSERT_GE(received.size(), expectedRx.size());
    // Compares the tail alone, because an unknown number of sync bytes comes before the first
    // wake.
    EXPECT_EQ(received.substr(received.size() - expectedRx.size()), expectedRx);
    for (const char *event :
         {"mode flash", "line 1 ok", "line 3 ok segment 1000", "line 7 ok end", "mode eeprom"})
        EXPECT_TRUE(hasEvent(event)) << event;
}

// Programs sixteen bytes, then enters the same mode again and sends nothing but the end record.
// The image must be blank afterwards, so the erasing comes from the command and not from data.
TEST_F(KorvexSim, AModeCommandErasesThatMemory)
{
    startAndOpen({"--flash-out", sim.path("flash.bin")});
    connect();
    ASSERT_EQ(enterMode("pf\n"), std::string(1, kXoff) + "pf+\r\n" + kXon);
    port.write(":10000000000102030405060708090A0B0C0D0E0F78\n");
    ASSERT_EQ(port.readUntil(kXon, kAnswerS), std::string(1, kXon));
    port.write(":00000001FF\n");
    ASSERT_EQ(port.readUntil(kXon, kAnswerS), std::string("\r\n") + kXon);

    ASSERT_EQ(enterMode("pf\n"), std::string(1, kXoff) + "pf+\r\n" + kXon);
    port.write(":00000001FF\n");
    ASSERT_EQ(port.readUntil(kXon, kAnswerS), std::string("\r\n") + kXon);
    // The first session ended after 2 lines, so this text can only belong to the second one.
    ASSERT_TRUE(sim.waitForEvent("programming of flash ended after 1 lines", kAnswerS));
    EXPECT_TRUE(readFile(sim.path("flash.bin")) == std::string(kImageBytes, '\xFF'));
}

struct BadLine {
    // Held without its LF, which is added when the line is sent.
    std::string line;
    // The text expected after "bad: " in the event for this line.
    std::string why;
};

TEST_F(KorvexSim, RejectedLinesAreNotAnsweredUnlessNaked)
{
    // Each line aims at one check. The records of type 03 and the end record with data have
    // correct checksums, so a checksum test alone would let them through. Columns and lengths
    // count the colon: 'G' is at column 3, and ":0000000" has length 8.
    const std::vector<BadLine> cases = {
        {":10000000000102030405060708090A0B0C0D0E0F77", "checksum 77, expected 78"},
        {":1000000000", "byte count 16 does not match the length"},
        {":00000003FD", "record type 03 not supported"},
        {":01000001FFFF", "end record with data"},
        {":1G00000000", "not a hex digit at column 3"},
        {":0000000", "bad length 8"},
    };
    startAndOpen({"--fault", "bad-checksum-nak", "--flash-out", sim.path("flash.bin")});
    connect();
    ASSERT_EQ(enterMode("pf\n"), std::string(1, kXoff) + "pf+\r\n" + kXon);
    unsigned number = 0;
    for (const BadLine &c : cases) {
        port.write(c.line + "\n");
        EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string("NAK\r\n") + kXon) << c.line;
        ++number;
        EXPECT_TRUE(sim.waitForEvent("line " + std::to_string(number) + " bad: " + c.why, kAnswerS))
            << c.line;
    }
    // Data past the memory is refused too, and nothing was stored.
    port.write(":02000002B0004C\n");
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string(1, kXon));
    // Offset 0x8000 in segment 0xB000 is address 0xB8000, the first one past the end. The checksum
    // is right, so the address is the reason for the refusal.
    port.write(":01800000007F\n");
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string("NAK\r\n") + kXon);
    EXPECT_TRUE(sim.waitForEvent("line 8 bad: data beyond the memory", kAnswerS));
    port.write(":00000001FF\n");
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string("\r\n") + kXon);
    ASSERT_TRUE(sim.waitForEvent("programming of flash ended", kAnswerS));
    EXPECT_TRUE(readFile(sim.path("flash.bin")) == std::string(kImageBytes, '\xFF'));
}

// The same bad checksum as above without the NAK fault: the refusal is visible in the transcript,
// while the host hears nothing.
TEST_F(KorvexSim, ARejectedLineGetsNoAnswer)
{
    startAndOpen({});
    connect();
    ASSERT_EQ(enterMode("pf\n"), std::string(1, kXoff) + "pf+\r\n" + kXon);
    port.write(":10000000000102030405060708090A0B0C0D0E0F77\n");
    EXPECT_EQ(port.readFor(kSilenceS), "");
    EXPECT_TRUE(hasEvent("line 1 bad: checksum 77, expected 78"));
}

// ---- faults of the mode command and the record lines ---------------------------

struct ModeFault {
    const char *name;
    std::string fault;
    std::string answer;  // everything that follows "pf\n"
    // Whether the device really changed to programming, which can differ from what the host sees.
    // With no-xon it has, although the closing XON never comes.
    bool entered;
};

void PrintTo(const ModeFault &c, std::ostream *out)
{
    *out << c.name;
}

class KorvexSimModeFault : public KorvexSim, public ::testing::WithParamInterface<ModeFault> {};

TEST_P(KorvexSimModeFault, AnswersTheModeCommand)
{
    const ModeFault &c = GetParam();
    startAndOpen({"--fault", c.fault});
    connect();
    // Does the steps of enterMode by hand, because its last read ends at XON and some of these
    // answers have none.
    port.write("\n");
    ASSERT_EQ(port.readUntil(kXon, kAnswerS), std::string("\r\n") + kXon);
    port.write("pf\n");
    // Listens for the whole time instead of stopping at a mark, so missing and surplus bytes both
    // show.
    EXPECT_EQ(port.readFor(kSilenceS), c.answer);
    EXPECT_EQ(hasEvent("mode flash"), c.entered);
}

// A refusal keeps the XOFF and XON around its text, and refuse-mode=x?z replaces that text. With
// mode-timeout the answer stops after the XOFF.
INSTANTIATE_TEST_SUITE_P(
    Faults, KorvexSimModeFault,
    ::testing::Values(ModeFault{"NoXoff", "no-xoff", std::string("pf+\r\n") + kXon, true},
                      ModeFault{"RefuseMode", "refuse-mode",
                                std::string(1, kXoff) + "pf-\r\n" + kXon, false},
                      ModeFault{"RefuseModeText", "refuse-mode=x?z",
                                std::string(1, kXoff) + "x?z\r\n" + kXon, false},
                      ModeFault{"ModeTimeout", "mode-timeout", std::string(1, kXoff), false},
                      ModeFault{"NoXon", "no-xon", std::string(1, kXoff) + "pf+\r\n", true}),
    [](const ::testing::TestParamInfo<ModeFault> &test) { return std::string(test.param.name); });

TEST_F(KorvexSim, NoAnswerLineDropsThatLineOnly)
{
    startAndOpen({"--fault", "no-answer-line=2", "--flash-out", sim.path("flash.bin")});
    connect();
    ASSERT_EQ(enterMode("pf\n"), std::string(1, kXoff) + "pf+\r\n" + kXon);
    port.write(":10000000000102030405060708090A0B0C0D0E0F78\n");
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string(1, kXon));
    port.write(":10001000AA55FFFFFFFFFFFFFFFFFFFFFFFFFFFFEF\n");
    EXPECT_EQ(port.readFor(kSilenceS), "");
    EXPECT_TRUE(hasEvent("line 2 dropped (no-answer-line)"));
    port.write(":00000001FF\n");
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string("\r\n") + kXon);
    // The dropped line still counts: two data lines and the end record make 3.
    ASSERT_TRUE(sim.waitForEvent("programming of flash ended after 3 lines", kAnswerS));
    const std::string flash = readFile(sim.path("flash.bin"));
    // Checked before indexing, since a missing file reads as an empty string.
    ASSERT_EQ(flash.size(), kImageBytes);
    EXPECT_EQ(flash[0x0F], '\x0F');
    EXPECT_EQ(flash[0x10], '\xFF');  // the dropped line was not stored
}

// An echoing adapter's faults change the echo of one record line, never
// what the device hears: the line is stored and answered as ever.
TEST_F(KorvexSim, EchoFaultsChangeOnlyTheEchoOfTheirLine)
{
    startAndOpen({"--echo", "--fault", "echo-corrupt=2", "--fault", "echo-drop=3", "--flash-out",
                  sim.path("flash.bin")});
    // A fixed number of sync bytes in one write. connect would not do here: it would take the
    // first echoed 'U' for an answer and then find echoes in front of the identification.
    port.write(std::string(12, 'U'));
    EXPECT_EQ(port.readUntil('>', kAnswerS), std::string(12, 'U') + kReply);
    port.write("\n");
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string("\n\r\n") + kXon);
    port.write("pf\n");
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string("pf\n") + kXoff + "pf+\r\n" + kXon);
    const std::string lines[] = {":10000000000102030405060708090A0B0C0D0E0F78\n",
                                 ":10001000AA55FFFFFFFFFFFFFFFFFFFFFFFFFFFFEF\n",
                                 ":10002000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF11CE\n"};
    port.write(lines[0]);
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), lines[0] + kXon);
    port.write(lines[1]);
    std::string corrupted = lines[1];
    corrupted[1] = '0';
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), corrupted + kXon);
    port.write(lines[2]);
    // The echo lacks its final LF, so the XON follows the checksum digits directly.
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), lines[2].substr(0, lines[2].size() - 1) + kXon);
    port.write(":00000001FF\n");
    EXPECT_EQ(port.readUntil(kXon, kAnswerS), std::string(":00000001FF\n\r\n") + kXon);
    ASSERT_TRUE(sim.waitForEvent("programming of flash ended after 4 lines", kAnswerS));
    EXPECT_TRUE(hasEvent("echo of line 2 corrupted (echo-corrupt)"));
    EXPECT_TRUE(hasEvent("echo of line 3 lost its LF (echo-drop)"));
    const std::string flash = readFile(sim.path("flash.bin"));
    ASSERT_EQ(flash.size(), kImageBytes);
    // The stored bytes are those the host sent, not those of the altered echo.
    EXPECT_EQ(flash.substr(0x10, 2), "\xAA\x55");
    EXPECT_EQ(flash[0x2F], '\x11');
}

TEST_F(KorvexSim, GarbageComesBeforeEachAnswerButNotTheIdentification)
{
    startAndOpen({"--fault", "garbage=4"});
    connect();
    port.write("\n");
    const std::string wake = port.readUntil(kXon, kAnswerS);
    // Four noise bytes, then CR LF XON. The sizes are asserted because the substr calls further
    // down rely on them.
    ASSERT_EQ(wake.size(), 4u + 3u);
    EXPECT_EQ(wake.substr(4), std::string("\r\n") + kXon);
    port.write("pf\n");
    // Offsets in the 15 bytes: noise at 0 to 3, XOFF at 4, "pf+" with CR LF at 5 to 9, noise at 10
    // to 13, XON at 14.
    const std::string mode = port.readUntil(kXon, kAnswerS);
    // noise, XOFF, "pf+", CR LF, noise, XON
    ASSERT_EQ(mode.size(), 4u + 1u + 5u + 4u + 1u);
    EXPECT_EQ(mode[4], kXoff);
    EXPECT_EQ(mode.substr(5, 5), "pf+\r\n");
    port.write(":10000000000102030405060708090A0B0C0D0E0F78\n");
    const std::string line = port.readUntil(kXon, kAnswerS);
    ASSERT_EQ(line.size(), 5u);
    const std::string noise =
        wake.substr(0, 4) + mode.substr(0, 4) + mode.substr(10, 4) + line.substr(0, 4);
    // Noise must hold none of the bytes that steer the exchange. An XON in it, for example, would
    // end readUntil early and shift every later read.
    for (char byte : noise)
        for (char control : {kXon, kXoff, '\r', '>'})
            EXPECT_NE(byte, control);
}

TEST_F(KorvexSim, VanishAtLineHangsUpAndRemovesThePort)
{
    startAndOpen({"--fault", "vanish-at-line=2"});
    // Kept now because the link is looked up after the process has ended.
    const std::string link = sim.comPath();
    connect();
    ASSERT_EQ(enterMode("pf\n"), std::string(1, kXoff) + "pf+\r\n" + kXon);
    port.write(":10000000000102030405060708090A0B0C0D0E0F78\n");
    ASSERT_EQ(port.readUntil(kXon, kAnswerS), std::string(1, kXon));
    port.write(":10001000AA55FFFFFFFFFFFFFFFFFFFFFFFFFFFFEF\n");
    int status = -1;
    ASSERT_TRUE(sim.waitForExit(kAnswerS, &status));
    // Vanishing is a planned end with status 0, which tells it apart from a crash.
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(exists(link));
    // The host's side is hung up: a read ends at once with no data.
    char byte = 0;
    EXPECT_LE(::read(port.fd(), &byte, 1), 0);
}

// The first wake is answered as usual and the second one ends the process. The sync bytes of
// connect do not count as wakes.
TEST_F(KorvexSim, VanishAtWakeGoesAtThatWakeOfTheConnection)
{
    startAndOpen({"--fault", "vanish-at-wake=2"});
    const std::string link = sim.comPath();
    connect();
    port.write("\n");
    ASSERT_EQ(port.readUntil(kXon, kAnswerS), std::string("\r\n") + kXon);
    port.write("\n");
    int status = -1;
    ASSERT_TRUE(sim.waitForExit(kAnswerS, &status));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(exists(link));
    char byte = 0;
    EXPECT_LE(::read(port.fd(), &byte, 1), 0);
}

// ---- the application start, hang-ups, the end ---------------------------------

TEST_F(KorvexSim, KeepsServingAfterHangUpAndStartApp)
{
    startAndOpen({});
    connect();
    port.close();
    // Waits until the simulator has noticed the close, so that the reopened port is a new
    // connection and not a continuation of the old one.
    ASSERT_TRUE(sim.waitForEvent("hangup", kAnswerS));

    ASSERT_TRUE(port.open(sim.comPath()));
    connect();
    port.write("\n");
    ASSERT_EQ(port.readUntil(kXon, kAnswerS), std::string("\r\n") + kXon);
    port.write("g\n");
    ASSERT_TRUE(sim.waitForEvent("start-app", kAnswerS));
    // The application runs: the bootloader answers nothing until a new sync.
    port.write("pf\n");
    EXPECT_EQ(port.readFor(kSilenceS), "");
    // A fresh sync brings the full identification again, so starting the application did not end
    // the simulator.
    connect();
}

TEST_F(KorvexSim, OnceEndsAfterStartApp)
{
    startAndOpen({"--once"});
    const std::string link = sim.comPath();
    connect();
    port.write("\n");
    ASSERT_EQ(port.readUntil(kXon, kAnswerS), std::string("\r\n") + kXon);
    port.write("g\n");
    int status = -1;
    ASSERT_TRUE(sim.waitForExit(kAnswerS, &status));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(exists(link));
}

// Here no start command is sent: with --once, closing the port is enough to end the process.
TEST_F(KorvexSim, OnceEndsAfterTheHostCloses)
{
    startAndOpen({"--once"});
    connect();
    port.close();
    int status = -1;
    ASSERT_TRUE(sim.waitForExit(kAnswerS, &status));
    EXPECT_EQ(status, 0);
}

TEST_F(KorvexSim, TerminateRemovesThePortAndWritesTheImages)
{
    startAndOpen({"--flash-out", sim.path("flash.bin")});
    const std::string link = sim.comPath();
    // Makes the later check meaningful: the link was there before stop, so its absence afterwards
    // means it was removed.
    EXPECT_TRUE(exists(link));
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(exists(link));
    // Nothing was programmed, yet a full blank image is written at the end.
    EXPECT_TRUE(readFile(sim.path("flash.bin")) == std::string(kImageBytes, '\xFF'));
}

TEST_F(KorvexSim, TakesTheLowestFreePortNumber)
{
    // Both names must exist before the start. The upper-case COM1 has to block number 1 although
    // the simulator's own links are lower case; otherwise com1 would be chosen instead of com2.
    ASSERT_EQ(::symlink("/dev/null", (sim.comDir() + "/COM1").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (sim.comDir() + "/com3").c_str()), 0);
    ASSERT_TRUE(sim.start({})) << sim.error();
    EXPECT_EQ(sim.port(), 2);
    EXPECT_EQ(sim.comPath(), sim.comDir() + "/com2");
    // readlink adds no terminating NUL. The zeroed array and the size reduced by one keep the text
    // terminated.
    char target[256] = {};
    ASSERT_GT(::readlink(sim.comPath().c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.device());
}

// ---- wire time --------------------------------------------------------------------

TEST_F(KorvexSim, BaudPacingTakesWireTimeBothWays)
{
    // Ten bits per byte, a start bit, eight data bits and a stop bit: about 1.04 ms at 9600 baud.
    const double byteS = 10.0 / 9600;
    const double slackS = 2e-6;  // the transcript's microsecond rounding
    startAndOpen({"--baud", "9600"});
    // Uses the burst because its length is fixed; the number of bytes in a plain sync is not.
    port.write(kBurst);
    ASSERT_EQ(port.readUntil('>', kAnswerS), kReply);
    port.write("\n");
    ASSERT_EQ(port.readUntil(kXon, kAnswerS), std::string("\r\n") + kXon);
    port.write("pf\n");
    ASSERT_EQ(port.readUntil(kXon, kAnswerS), std::string(1, kXoff) + "pf+\r\n" + kXon);
    const std::string line = ":10000000000102030405060708090A0B0C0D0E0F78\n";
    port.write(line);
    ASSERT_EQ(port.readUntil(kXon, kAnswerS), std::string(1, kXon));
    // 12 bytes of identification, 3 for the wake, 7 for the mode answer and 1 XON, 23 in all.
    // Without this wait the last TX entry might not be the XON that the final check measures.
    ASSERT_TRUE(sim.waitUntilSent(kReply.size() + 3 + 7 + 1, kAnswerS));

    const std::vector<TranscriptEntry> entries = sim.transcript();
    // Gives the time of the first RX entry holding the byte, or -1 if there is none. 'U' finds the
    // burst and ':' the record line, as no earlier host byte is a colon.
    auto firstRx = [&](char byte) {
        for (const TranscriptEntry &entry : entries)
            if (entry.kind == "RX" && entry.data.find(byte) != std::string::npos)
                return entry.timeS;
        return -1.0;
    };
    // Points into entries, which is const and outlives the list, so the pointers stay valid.
    std::vector<const TranscriptEntry *> tx;
    for (const TranscriptEntry &entry : entries)
        if (entry.kind == "TX")
            tx.push_back(&entry);
    ASSERT_FALSE(tx.empty());

    // The burst takes 11 byte times to arrive, the reply 12 to leave: the
    // reply's last byte cannot start before 11 + 11 byte times.
    const double burstS = firstRx('U');
    ASSERT_GE(burstS, 0.0);
    double replyEndS = -1.0;
    std::string replyBytes;
    for (const TranscriptEntry *entry : tx) {
        replyBytes += entry->data;
        // The reply may be spread over several TX entries, so the bytes are added up until all 12
        // are there. The entry that completes them gives the end time.
        if (replyBytes.size() >= kReply.size()) {
            replyEndS = entry->timeS;
            break;
        }
    }
    // 11 byte times are about 11.5 ms and the 22 of the next check about 22.9 ms. These are lower
    // bounds only, so a slow machine cannot fail them.
    EXPECT_GE(tx.front()->timeS - burstS, 11 * byteS - slackS);
    EXPECT_GE(replyEndS - burstS, 22 * byteS - slackS);

    // The record line takes 44 byte times to arrive before its XON goes out.
    const double lineS = firstRx(':');
    ASSERT_GE(lineS, 0.0);
    EXPECT_GE(tx.back()->timeS - lineS, line.size() * byteS - slackS);
}

// A host that knows only the classic speed codes (Wine's serial driver reads
// the line's settings when it opens a port) finds a standard rate as its
// code; only another rate is BOTHER.
TEST(KorvexSimLineRate, AStandardRateIsSetAsItsOwnCode)
{
    const speed_t other = 0010000;  // the kernel's BOTHER, which <termios.h> does not name
    const struct {
        const char *baud;
        speed_t code;
    } cases[] = {{"115200", B115200}, {"230400", B230400}, {"9600", B9600}, {"250000", other}};
    for (const auto &c : cases) {
        SimProcess sim;
        ASSERT_TRUE(sim.start({"--baud", c.baud})) << sim.error();
        // Opened directly so that the test changes no setting before reading them. O_NOCTTY keeps
        // the terminal from becoming the test's controlling terminal.
        const int fd = ::open(sim.comPath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0) << sim.comPath();
        termios settings{};
        ASSERT_EQ(::tcgetattr(fd, &settings), 0);
        EXPECT_EQ(cfgetospeed(&settings), c.code) << c.baud;
        EXPECT_EQ(cfgetispeed(&settings), c.code) << c.baud;
        ::close(fd);
    }
}

// ---- command line ----------------------------------------------------------------

int runStatus(const std::string &arguments)
{
    // The string goes through the shell, so arguments with special characters must come already
    // quoted.
    const std::string command = SimProcess::binary() + " " + arguments + " >/dev/null 2>&1";
    const int raw = std::system(command.c_str());
    // Death by a signal gives -1, so a crash cannot pass for an orderly refusal.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(KorvexSimCommandLine, HelpDescribesEveryOption)
{
    const std::string help = [] {
        std::string out;
        // If the pipe cannot be opened, the empty text makes every search below fail.
        FILE *pipe = ::popen((SimProcess::binary() + " --help").c_str(), "r");
        if (pipe == nullptr)
            return out;
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0);
        return out;
    }();
    // Covers the options and the fault names. A plain text search shows that each is mentioned,
    // not how it is described.
    for (const char *option :
         {"--dir",          "--port",         "--version",      "--nul-prefix", "--baud",
          "--transcript",   "--flash-out",    "--eeprom-out",   "--fault",      "--once",
          "--echo",         "--help",         "silent",         "wrong-id",     "short-reply",
          "long-reply",     "no-xoff",        "refuse-mode",    "mode-timeout", "no-xon",
          "no-answer-line", "vanish-at-line", "vanish-at-wake", "garbage",      "bad-checksum-nak",
          "echo-corrupt",   "echo-drop"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(KorvexSimCommandLine, RefusesBadArguments)
{
    // Among these are faults that need a line number and lack it, a line number of 0 where lines
    // count from 1, a value for a fault that takes none, and a version holding '>', the byte that
    // ends the identification. The single quotes keep the shell from treating that '>' as a
    // redirection.
    for (const char *arguments :
         {"--fault nonsense", "--fault no-answer-line", "--fault echo-drop",
          "--fault echo-corrupt=0", "--fault silent=3", "--fault short-reply=3", "--baud 0",
          "--baud 12x", "--port -1", "--nul-prefix", "--version 'a>b'", "extra"})
        EXPECT_EQ(runStatus(arguments), 64) << arguments;
}

}  // namespace
