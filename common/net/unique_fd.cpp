#include "net/unique_fd.h"

#include "net/system_error.h"

#include <fcntl.h>
#include <unistd.h>

namespace quorvin::net {

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

PipeEnds open_pipe(int flags)
{
    int ends[2];
    if (::pipe2(ends, flags) != 0)
        fail_errno("pipe2");
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

} // namespace quorvin::net
