// SPDX-License-Identifier: GPL-2.0-or-later
#include "page_files.h"
#include "service/log.h"
#include "service/metrics_listener.h"
#include "web_config.h"
#include "web_service.h"

#include <iostream>

using namespace quorvin::web;

int main(int argc, char** argv)
{
    try {
        WebInvocation invocation =
            web_invocation(std::vector<std::string>(argv + 1, argv + argc), QUORVIN_WEB_PAGE_FOLDER);
        if (invocation.help) {
            std::cout << web_help_text();
            return 0;
        }
        invocation.config.version = QUORVIN_WEB_VERSION;
        check_tls_files(invocation.config);
        check_broker_key(invocation.config);
        try {
            PageFiles::load(invocation.config.page_folder, invocation.config.brand_folder);
        } catch (const std::exception& error) {
            throw ConfigError(std::string("the page: ") + error.what());
        }
        if (invocation.check_only) {
            std::cout << "quorvin-web: the settings are good\n";
            return 0;
        }
        quorvin::service::set_log_format({.program = "quorvin-web", .show_level = false});
        quorvin::service::set_log_level(invocation.config.log_level);
        WebService service(invocation.config);
        const auto metrics =
            quorvin::service::metrics_listener_for(invocation.config.metrics_listen, service.metrics());
        service.run();
        return 0;
    } catch (const UsageError& error) {
        std::cerr << "quorvin-web: " << error.what() << "\nTry 'quorvin-web --help'.\n";
        return quorvin::service::exit_usage_error;
    } catch (const ConfigError& error) {
        std::cerr << "quorvin-web: " << error.what() << "\n";
        return quorvin::service::exit_config_error;
    } catch (const std::exception& error) {
        std::cerr << "quorvin-web: " << error.what() << "\n";
        return quorvin::service::exit_failure;
    }
}
