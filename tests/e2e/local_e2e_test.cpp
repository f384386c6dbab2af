// The real program as a new user meets it: no key, no engine named, a private home. It fetches its model by name,
// and then hears speech made at test time through the real microphone,
// types it into a real xterm and obeys "Ozmi, press enter." Everything it and its child connect to is on this
// machine.

#include "e2e_support.h"
#include "speech/test_audio.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <cstdlib>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace ozmi::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The socket inodes that {pid} holds open.
std::set<std::string> socket_inodes(int pid) {
    std::set<std::string> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:["))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// The remote ends, as /proc shows them in hexadecimal, of the TCP connections on the sockets in {inodes}.
std::vector<std::string> remote_addresses(const std::set<std::string>& inodes) {
    std::vector<std::string> remotes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // 0A: listening, which connects to nothing.
            if (inodes.contains(inode) && state != "0A")
                remotes.push_back(remote.substr(0, remote.find(':')));
        }
    }
    return remotes;
}

bool is_loopback(const std::string& hex) {
    // IPv4 in host order: 127.x.x.x ends in 7F; IPv6: ::1, or ::ffff:127.x.x.x.
    if (hex.size() == 8)
        return hex.ends_with("7F");
    return hex == "00000000000000000000000001000000" || (hex.starts_with("0000000000000000FFFF0000") && hex.ends_with("7F"));
}

TEST(LocalEndToEnd, WithNoKeyTheLocalEngineTypesWhatIsSaidAndObeysTheWakeWord) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs inside scripts/xsession";
    ASSERT_NE(std::getenv("OZMI_TEST_MIC_FIFO"), nullptr) << "runs inside scripts/xsession";
    test::TempDir temp;
    const test::Samples sentence = said("Hello world, how are you today?", temp.path());
    const test::Samples read_this = said("Ozmi, read this.", temp.path());
    const test::Samples command = said("Ozmi, press enter.", temp.path());

    OzmiProgram program(temp.path() / "ozmi");
    // No key and no engine: only what a user's first start has, and the test environment's interpreter, so that
    // the suite does not install the packages once more for every run.
    Environment environment = program.base_environment();
    environment["OZMI_LOCAL_PYTHON"] = OZMI_TEST_LOCAL_PYTHON;
    environment["OZMI_LOCAL_MODEL"] = "onnx-community/whisper-tiny.en";

    Xterm xterm(temp.path(), "80x12+520+120", "words to read aloud");
    xterm.focus();
    Microphone microphone;
    ASSERT_TRUE(microphone.ok());
    ASSERT_TRUE(program.start(environment)) << program.log();
    // The model is fetched by name into the private home, and the live log says so.
    ASSERT_TRUE(program.wait_for_log("The local speech engine is ready", 180s)) << program.log_of_this_run();
    EXPECT_THAT(program.log_of_this_run(), HasSubstr("Speech engine: local (onnx-community/whisper-tiny.en"));
    EXPECT_THAT(program.log_of_this_run(), HasSubstr("Fetching the local speech model onnx-community/whisper-tiny.en"));
    EXPECT_TRUE(fs::exists(program.home / ".local" / "share" / "ozmi" / "models" /
                           "onnx-community--whisper-tiny.en" / "ozmi-model.json"));
    EXPECT_THAT(program.log_of_this_run(), Not(HasSubstr("Ozmi cannot start")));

    xdotool({"key", "ctrl+alt+s"});
    ASSERT_TRUE(program.wait_for_log("Ready to recognize speech", 20s)) << program.log_of_this_run();
    microphone.say(test::pcm_bytes(test::joined({test::silence(0.5), sentence, test::silence(1.5), command,
                                                 test::silence(1.5)})));
    // The smallest model does not always hear the first word alike: the test asks for the rest of the sentence,
    // and for the Enter that follows it.
    EXPECT_TRUE(test::wait_until([&] { return xterm.text().ends_with("how are you today?\n"); }, 60s))
        << xterm.text() << "\n" << program.log_of_this_run();
    EXPECT_TRUE(program.wait_for_log("Command: Enter pressed", 30s)) << program.log_of_this_run();
    const std::string typed = xterm.text();

    // Everything Ozmi and its server connect to while listening is on this machine.
    const std::vector<int> children = children_of(program.pid());
    ASSERT_FALSE(children.empty()) << "the local speech server is not Ozmi's child";
    std::set<std::string> inodes = socket_inodes(program.pid());
    for (const int child : children)
        inodes.merge(socket_inodes(child));
    for (const std::string& remote : remote_addresses(inodes))
        EXPECT_TRUE(is_loopback(remote)) << "a connection to " << remote;

    ASSERT_TRUE(microphone.wait_until_said());
    {
        SQLite::Database db(program.database.string(), SQLite::OPEN_READONLY);
        SQLite::Statement query(db, "SELECT speech_text FROM speech_log ORDER BY id");
        std::vector<std::string> stored;
        while (query.executeStep())
            stored.push_back(query.getColumn(0).getString());
        EXPECT_THAT(stored, ::testing::ElementsAre(typed.substr(0, typed.size() - 1)));
    }

    // Read aloud with no speech key: the local voice speaks the selection on the speaker.
    xdotool({"mousemove", "--window", xterm.window(), "30", "8"});
    xdotool({"click", "--repeat", "3", "--delay", "80", "1"});
    ASSERT_TRUE(test::wait_until(
        [&] { return tool({"xclip", "-o", "-selection", "primary"}).find("words to read aloud") != std::string::npos; }));
    SpeakerMonitor speaker;
    microphone.say(test::pcm_bytes(test::joined({read_this, test::silence(1.5)})));
    EXPECT_TRUE(program.wait_for_log("Command: Spoke selected text", 60s)) << program.log_of_this_run();
    EXPECT_TRUE(test::wait_until([&] { return speaker.loudest() > 1000; }, 30s)) << "nothing was heard on the speaker";

    xdotool({"key", "ctrl+alt+x"});
    EXPECT_EQ(program.wait(30s).exit_code, 0);
    for (const int child : children)
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child))) << "the server " << child << " is still running";
}

} // namespace
} // namespace ozmi::e2e
