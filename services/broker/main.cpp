#include "broker_config.h"
#include "broker_log.h"
#include "broker_service.h"

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <iostream>

namespace {

BrokerService* running_service = nullptr;

void on_stop_signal(int)
{
    if (running_service != nullptr)
        running_service->stop();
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

// Like a file descriptor budget: every connection needs one, plus a few for each worker's loop
// and registry links.
void fit_connections_to_file_limit(BrokerLimits& limits, int workers)
{
    const rlim_t reserved_descriptors = 32 + 8 * static_cast<rlim_t>(workers);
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

int usage_error(const std::string& message)
{
    std::cerr << "quorvin-broker: " << message << "\n" << "Try 'quorvin-broker --help'.\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string config_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << broker_usage_text();
            return 0;
        }
        if (arg == "--config" && i + 1 < argc)
            config_path = argv[++i];
        else if (arg.rfind("--config=", 0) == 0)
            config_path = arg.substr(9);
        else
            return usage_error("unknown argument " + arg);
    }
    if (config_path.empty())
        return usage_error("--config FILE is required");

    try {
        BrokerConfig config = load_broker_config(config_path);
        set_log_level(config.log_level);
        fit_connections_to_file_limit(config.limits, config.workers);
        BrokerService service(config);
        running_service = &service;
        install_signal_handlers();
        log_line(LogLevel::info, "listening on " + config.listen_host + ":" + std::to_string(service.port()) +
                                     " with " + std::to_string(config.workers) +
                                     (config.workers == 1 ? " worker" : " workers"));
        service.run();
        running_service = nullptr;
        log_line(LogLevel::info, "stopped");
        return 0;
    } catch (const std::exception& e) {
        log_line(LogLevel::warning, std::string("cannot run: ") + e.what());
        return 1;
    }
}
