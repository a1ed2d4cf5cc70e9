#include "session/platform.h"

std::vector<ProcessEntry> platform_process_listing()
{
#ifdef __linux__
    return list_processes_from_proc();
#else
    return list_processes_with_ps();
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
