#include "tunnel.h"
#include "tunnel_options.h"

#include <iostream>

int main(int argc, char** argv) {
    const std::string program = argc > 0 ? argv[0] : "ultravnc_dsm_helper";
    try {
        const TunnelOptions options = parse_tunnel_arguments(std::vector<std::string>(argv + 1, argv + argc));
        prepare_tunnel_signals();
        return run_tunnel(options);
    } catch (const UsageError& error) {
        std::cerr << program << ": " << error.what() << "\n" << tunnel_usage_text(program);
        return 2;
    } catch (const std::exception& error) {
        std::cerr << program << ": " << error.what() << "\n";
        return 1;
    }
}
