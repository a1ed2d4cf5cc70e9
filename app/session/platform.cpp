#include "session/platform.h"

namespace quorvin::session {

std::vector<ProcessEntry> platform_process_listing(const CommandFilter& keep)
{
#ifdef __linux__
    return list_processes_from_proc("/proc", keep);
#else
    return list_processes_with_ps(keep);
#endif
}

X11Profile platform_x11_profile(const std::string& download_page)
{
#ifdef __APPLE__
    return macos_x11_profile(download_page);
#else
    (void)download_page;
    return linux_x11_profile();
#endif
}

} // namespace quorvin::session
