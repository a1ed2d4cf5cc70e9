#pragma once
// Small blocking socket helpers for the tunnel helper. Errors are std::runtime_error.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

Fd connect_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
// A listening socket on 127.0.0.1 with a port the system picks.
Fd listen_loopback();
std::uint16_t local_port(int fd);
std::uint16_t peer_port(int fd);

void send_all(int fd, std::string_view data);
// Reads exactly `size` bytes; false when the stream ends first.
bool receive_exact(int fd, char* data, std::size_t size);
// Some bytes, blocking; 0 at the end of the stream.
std::size_t receive_some(int fd, char* data, std::size_t size);
void set_no_delay(int fd);
