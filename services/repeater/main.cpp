#include "repeater.h"
#include "repeater_config.h"

#include <iostream>

int main(int argc, char** argv) {
    try {
        const RepeaterInvocation invocation = repeater_invocation(std::vector<std::string>(argv + 1, argv + argc));
        if (invocation.help) {
            std::cout << repeater_help_text();
            return 0;
        }
        if (invocation.check_only) {
            std::cout << "quorvin-repeater: the settings are good\n";
            return 0;
        }
        Repeater repeater(invocation.config);
        repeater.run();
        return 0;
    } catch (const ConfigError& error) {
        std::cerr << "quorvin-repeater: " << error.what() << "\n" << repeater_help_text();
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "quorvin-repeater: " << error.what() << "\n";
        return 1;
    }
}
