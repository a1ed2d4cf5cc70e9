#include "broker_config.h"
#include "broker_log.h"
#include "broker_server.h"

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <iostream>

namespace {

BrokerServer* running_server = nullptr;
constexpr std::uint16_t privileged_port_limit = 1024;

void on_stop_signal(int)
{
    if (running_server != nullptr)
        running_server->stop();
}

void install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// Like a file descriptor budget: every connection needs one, plus a few for the loop itself.
void fit_connections_to_file_limit(BrokerLimits& limits)
{
    constexpr rlim_t reserved_descriptors = 32;
    const rlim_t wanted = static_cast<rlim_t>(limits.max_connections) + reserved_descriptors;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted)
        return;
    rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        raised = {limit.rlim_max, limit.rlim_max};
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limits.max_connections = limit.rlim_cur > reserved_descriptors ? limit.rlim_cur - reserved_descriptors : 1;
        log_line(LogLevel::warning, "the open file limit allows only " + std::to_string(limits.max_connections) +
                                        " connections; max_connections lowered to that");
    }
}

// Loads the configuration and the key as a start would, without listening; for a unit's ExecStartPre.
int check_config(const std::string& config_path)
{
    try {
        const BrokerConfig config = load_broker_config(config_path);
        RsaPrivateKey::from_file(config.private_key_file);
        if (config.listen_port != 0 && config.listen_port < privileged_port_limit)
            std::cout << "quorvin-broker: port " << config.listen_port
                      << " is below 1024: the service needs CAP_NET_BIND_SERVICE\n";
        std::cout << "quorvin-broker: " << config_path << " is good\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "quorvin-broker: " << e.what() << "\n";
        return 1;
    }
}

int usage_error(const std::string& message)
{
    std::cerr << "quorvin-broker: " << message << "\n" << "Try 'quorvin-broker --help'.\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string config_path;
    bool check_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << broker_usage_text();
            return 0;
        }
        if (arg == "--check-config")
            check_only = true;
        else if (arg == "--config" && i + 1 < argc)
            config_path = argv[++i];
        else if (arg.rfind("--config=", 0) == 0)
            config_path = arg.substr(9);
        else
            return usage_error("unknown argument " + arg);
    }
    if (config_path.empty())
        return usage_error("--config FILE is required");
    if (check_only)
        return check_config(config_path);

    try {
        BrokerConfig config = load_broker_config(config_path);
        set_log_level(config.log_level);
        RsaPrivateKey key = RsaPrivateKey::from_file(config.private_key_file);
        fit_connections_to_file_limit(config.limits);
        BrokerServer server(std::move(config), std::move(key));
        running_server = &server;
        install_signal_handlers();
        log_line(LogLevel::info, "listening on " + server.core().config().listen_host + ":" +
                                     std::to_string(server.port()));
        server.run();
        running_server = nullptr;
        log_line(LogLevel::info, "stopped");
        return 0;
    } catch (const std::exception& e) {
        log_line(LogLevel::warning, std::string("cannot run: ") + e.what());
        return 1;
    }
}
