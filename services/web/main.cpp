// SPDX-License-Identifier: GPL-2.0-or-later
#include "page_files.h"
#include "service/log.h"
#include "service/metrics_listener.h"
#include "service/service_main.h"
#include "web_config.h"
#include "web_service.h"

using namespace quorvin;

namespace {

// The settings, and the files they name read as a session would read them.
web::WebConfig checked_config(const service::CommandLine& line)
{
    // The folder built into the program goes in as the default; a page_folder setting replaces it.
    web::WebConfig config = web::web_config(line, QUORVIN_WEB_PAGE_FOLDER);
    // No settings key carries the version, so it is filled in here. It later goes out in the
    // broker's connect request.
    config.version = QUORVIN_WEB_VERSION;
    web::check_tls_files(config);
    web::check_broker_key(config);
    try {
        // The loaded files are dropped. The call is made for its exceptions, so a missing
        // index.html is reported as a ConfigError.
        web::PageFiles::load(config.page_folder, config.brand_folder);
    } catch (const std::exception& error) {
        throw service::ConfigError(std::string("the page: ") + error.what());
    }
    return config;
}

int serve(const service::CommandLine& line)
{
    const web::WebConfig config = checked_config(line);
    service::set_log_format({.program = "quorvin-web", .show_level = false});
    service::set_log_level(config.log_level);
    web::WebService service(config);
    // Held in a named local so that it lives until run() returns, and declared after the service
    // so that it is destroyed before the metrics it was given.
    const auto metrics = service::metrics_listener_for(config.metrics_listen, service.metrics());
    service.run();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // check and serve both go through checked_config(), so a configuration is judged by the same
    // steps in either case.
    return service::run_service({.name = "quorvin-web",
                                 .rules = web::web_command_line_rules(),
                                 .help = [] { return web::web_help(QUORVIN_WEB_PAGE_FOLDER); },
                                 .check = [](const service::CommandLine& line) { checked_config(line); },
                                 .serve = serve},
                                argc, argv);
}
