// The quorvin-broker program itself: arguments, start-up errors, serving, SIGTERM.

#include "broker_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace std::chrono_literals;

namespace {

using namespace quorvin::broker;

struct Finished {
    int exit_code;
    std::string output; // standard output and standard error together
};

class BrokerProcess {
public:
    explicit BrokerProcess(const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            std::vector<char*> argv{const_cast<char*>(QUORVIN_BROKER_BINARY)};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_fd_ = fds[0];
    }
    ~BrokerProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_fd_);
    }

    // Reads output until `pattern` matches it; the first group of the match.
    std::optional<std::string> wait_for(const std::regex& pattern, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::smatch m;
            if (std::regex_search(output_, m, pattern))
                return m.size() > 1 ? m[1].str() : m[0].str();
            if (!read_some(100))
                std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    Finished finish()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        while (read_some(0)) {
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output_};
    }

    void terminate() { kill(pid_, SIGTERM); }

private:
    bool read_some(int wait_ms)
    {
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = read(out_fd_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string output_;
};

std::string config_text(const std::string& listen)
{
    const auto keys = development_tool_keys();
    return "[broker]\nlisten = " + listen + "\nprivate_key_file = " + QUORVIN_TEST_PRIVATE_KEY +
           "\ndefault_cipher_key = " + keys.default_key + "\ncipher_step_order = " + keys.cipher.step_order +
           "\ncipher_shift = " + std::to_string(keys.cipher.shift) + "\nrepeaters = 127.0.0.1\nminimum_version = 1.11\n";
}

std::string written_config(const std::string& name, const std::string& text)
{
    const auto path = std::filesystem::temp_directory_path() /
                      ("quorvin-broker-test-" + std::to_string(getpid()) + "-" + name + ".ini");
    std::ofstream(path) << text;
    return path.string();
}

} // namespace

TEST(BrokerProgram, ArgumentsAndStartupErrors)
{
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string output_part;
    };
    std::string missing_key_text = config_text("127.0.0.1:0");
    missing_key_text.replace(missing_key_text.find(QUORVIN_TEST_PRIVATE_KEY), std::string(QUORVIN_TEST_PRIVATE_KEY).size(),
                             "/nonexistent/key.pem");
    const Case cases[] = {
        {{"--help"}, 0, "Usage: quorvin-broker --config FILE"},
        {{}, 2, "--config FILE is required"},
        {{"--bogus"}, 2, "unknown argument --bogus"},
        {{"--config", "/nonexistent/broker.ini"}, 1, "/nonexistent/broker.ini"},
        {{"--config", written_config("badkey", missing_key_text)}, 1, "/nonexistent/key.pem"},
        {{"--config", written_config("badlisten", config_text("127.0.0.1:x"))}, 1, "listen"},
        {{"--check-config", "--config", written_config("check", config_text("127.0.0.1:0"))}, 0, "is good"},
        {{"--check-config", "--config", written_config("checkkey", missing_key_text)}, 1, "/nonexistent/key.pem"},
        {{"--check-config", "--config", written_config("checklow", config_text("0.0.0.0:443"))}, 0,
         "443 is below 1024: the service needs CAP_NET_BIND_SERVICE"},
    };
    for (const auto& c : cases) {
        BrokerProcess broker(c.args);
        const Finished done = broker.finish();
        EXPECT_EQ(done.exit_code, c.exit_code) << done.output;
        EXPECT_NE(done.output.find(c.output_part), std::string::npos) << done.output;
    }
}

TEST(BrokerProgram, ServesAndStopsCleanlyOnSigterm)
{
    BrokerProcess broker({"--config", written_config("serve", config_text("127.0.0.1:0"))});
    const auto port = broker.wait_for(std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"), 10s);
    ASSERT_TRUE(port);
    {
        BrokerTestClient garbage(development_tool_keys(), static_cast<std::uint16_t>(std::stoi(*port)));
        garbage.send_raw(std::string("\x01\x02junk\r\n", 8));
        BrokerTestClient user(development_tool_keys(), static_cast<std::uint16_t>(std::stoi(*port)));
        user.exchange_session_key();
        user.send("INSTANT_USER_CONNECT_REQ;1.11;MAC;");
        const auto reply = user.reply();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(std::regex_match(*reply, std::regex("INSTANT_USER_CONNECT_REQ;OK;[1-9]\\d{8}")));
        EXPECT_TRUE(broker.wait_for(std::regex("bad line from 127\\.0\\.0\\.1 .*\\\\x01\\\\x02junk"), 5s));
        broker.terminate();
        EXPECT_TRUE(user.closed_by_peer(5s));
    }
    const Finished done = broker.finish();
    EXPECT_EQ(done.exit_code, 0) << done.output;
    EXPECT_NE(done.output.find("stopped"), std::string::npos);
}
