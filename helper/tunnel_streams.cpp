// SPDX-License-Identifier: GPL-2.0-or-later
#include "tunnel_streams.h"

#include "net/socket_calls.h"
#include "net/stream.h"
#include "net/system_error.h"
#include "net/unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvin::tunnel {

namespace {

using net::fail_errno;

constexpr std::size_t records_per_slot = 16;
constexpr std::size_t slot_size = records_per_slot * max_record_size;
constexpr std::size_t slots_per_stream = 4;

// One read's worth of a stream, handed from the reading thread to the sending one.
struct Slot {
    std::unique_ptr<unsigned char[]> bytes = std::make_unique_for_overwrite<unsigned char[]>(slot_size);
    std::size_t size = 0;           // bytes read into it: plain bytes to seal, or records to open
    RecordRun run;                  // opening: its whole records; the rest starts the next slot
    std::uint64_t first_record = 0; // the number of its first record in its direction
    std::size_t records = 0;        // records it makes or holds
    std::size_t done = 0;           // of them, those the reading thread sealed or opened
    bool full = false;              // the read filled the room it had, so more is waiting
    bool last = false;              // nothing follows it
    bool truncated = false;         // opening: the stream ended without the closing record
    bool notice = false;            // sealing: it holds one notice record, not stream bytes
};

// Numbers of one direction's records, handed out in order and never twice.
class RecordNumbers {
public:
    std::uint64_t take(std::size_t count)
    {
        if (count > UINT64_MAX - next_)
            throw CipherError("record counter exhausted");
        const std::uint64_t first = next_;
        next_ += count;
        return first;
    }

private:
    std::uint64_t next_ = 0;
};

using Fill = std::function<void(Slot& slot, const Slot* previous)>;
using Drain = std::function<void(Slot& slot)>;

// Reads into slots on this thread while another thread finishes and sends the ones read before,
// so that neither waits for the other while the stream is busy; the cipher's work is shared
// between the two. A read that did not fill its slot is sent at once from this thread when the
// other has nothing left to do: a lone small message waits for no hand-over.
void pump(int from, int to, const Fill& fill, const Drain& drain)
{
    std::array<Slot, slots_per_stream> slots;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t filled = 0, drained = 0; // slots handed over and slots sent, counted from the start
    bool ended = false;
    std::exception_ptr failure;
    // The first failure is the one reported; shutting `wake` down ends the other thread's blocking call.
    auto fail = [&](int wake, int how) {
        std::lock_guard lock(mutex);
        if (!failure)
            failure = std::current_exception();
        if (wake >= 0)
            shutdown(wake, how);
        changed.notify_all();
    };
    std::thread sender([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return failure || drained < filled || ended; });
            if (failure || drained == filled)
                return;
            Slot& slot = slots[drained % slots.size()];
            lock.unlock();
            try {
                drain(slot);
            } catch (...) {
                fail(from, SHUT_RD);
                return;
            }
            lock.lock();
            ++drained;
            changed.notify_all();
        }
    });
    for (std::size_t n = 0; !ended; ++n) {
        Slot& slot = slots[n % slots.size()];
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return failure || n - drained < slots.size(); });
        if (failure)
            break;
        lock.unlock();
        try {
            fill(slot, n > 0 ? &slots[(n - 1) % slots.size()] : nullptr);
        } catch (...) {
            fail(to, SHUT_WR);
            break;
        }
        lock.lock();
        if (failure)
            break;
        const bool handed_over = slot.full || drained < filled;
        if (!handed_over) {
            lock.unlock();
            try {
                drain(slot);
            } catch (...) {
                fail(-1, 0);
                break;
            }
            lock.lock();
            ++drained;
        }
        ++filled;
        ended = slot.last;
        // The sending thread sleeps on while this one sends on its own.
        if (handed_over || ended)
            changed.notify_all();
    }
    sender.join();
    if (failure)
        std::rethrow_exception(failure);
}

std::size_t receive_vector(int fd, iovec* pieces, std::size_t count)
{
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t got = recvmsg(fd, &message, 0);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET)
            return 0;
        fail_errno("recv");
    }
}

void send_vector(int fd, iovec* pieces, std::size_t count)
{
    while (count > 0) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = std::min<std::size_t>(count, IOV_MAX);
        ssize_t sent = net::sendmsg_without_signal(fd, &message);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            fail_errno("send");
        }
        for (; count > 0 && static_cast<std::size_t>(sent) >= pieces->iov_len; ++pieces, --count)
            sent -= static_cast<ssize_t>(pieces->iov_len);
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + sent;
            pieces->iov_len -= static_cast<std::size_t>(sent);
        }
    }
}

// --- sealing: record i of a slot takes max_record_size bytes from i * max_record_size ----------

std::size_t plain_length(const Slot& slot, std::size_t record)
{
    return std::min(max_record_plaintext, slot.size - record * max_record_plaintext);
}

// Waits until `from` or the notice descriptor has something; true when a notice came, which then
// lies where the slot's first record holds its bytes. The notices' end (or failure) stops their watch.
bool read_notice(int from, int& notices, Slot& slot)
{
    while (notices >= 0) {
        pollfd entries[2] = {{from, POLLIN, 0}, {notices, POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail_errno("poll");
        }
        if (entries[0].revents && !entries[1].revents)
            return false;
        const ssize_t got = read(notices, slot.bytes.get() + record_header_size, max_notice_size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            notices = -1;
            return false;
        }
        slot.size = static_cast<std::size_t>(got);
        slot.records = 1;
        slot.full = slot.last = false;
        slot.notice = true;
        return true;
    }
    return false;
}

// Plain bytes land where their records will hold them, so they are sealed where they lie.
void read_plain(int from, int& notices, Slot& slot, RecordNumbers& numbers)
{
    slot.notice = false;
    slot.done = 0;
    if (read_notice(from, notices, slot)) {
        slot.first_record = numbers.take(1);
        return;
    }
    std::array<iovec, records_per_slot> bodies;
    for (std::size_t i = 0; i < bodies.size(); ++i)
        bodies[i] = {slot.bytes.get() + i * max_record_size + record_header_size, max_record_plaintext};
    slot.size = receive_vector(from, bodies.data(), bodies.size());
    slot.full = slot.size == records_per_slot * max_record_plaintext;
    slot.last = slot.size == 0;
    // The last slot holds the closing record alone.
    slot.records = slot.last ? 1 : (slot.size + max_record_plaintext - 1) / max_record_plaintext;
    slot.first_record = numbers.take(slot.records);
    slot.done = 0;
}

void seal_records(RecordSealer& sealer, Slot& slot, std::size_t end)
{
    for (; slot.done < end; ++slot.done)
        sealer.seal_in_place(slot.first_record + slot.done, slot.bytes.get() + slot.done * max_record_size,
                             slot.last ? 0 : plain_length(slot, slot.done),
                             slot.notice ? RecordKind::notice : RecordKind::stream);
}

std::size_t sealed_size(const Slot& slot)
{
    if (slot.last)
        return record_header_size + record_tag_size;
    return (slot.records - 1) * max_record_size + record_header_size + plain_length(slot, slot.records - 1) +
           record_tag_size;
}

// --- opening -----------------------------------------------------------------------------

// The partial record the previous slot ended with comes first, then as much as the stream has,
// until at least one record is whole.
void read_records(int from, Slot& slot, const Slot* previous, RecordNumbers& numbers)
{
    slot.size = previous ? previous->size - previous->run.size : 0;
    if (slot.size > 0)
        std::memcpy(slot.bytes.get(), previous->bytes.get() + previous->run.size, slot.size);
    do {
        char* room = reinterpret_cast<char*>(slot.bytes.get() + slot.size);
        const std::size_t got = net::receive_some(from, room, slot_size - slot.size);
        slot.truncated = got == 0;
        slot.size += got;
        slot.run = whole_records(slot.bytes.get(), slot.size);
    } while (slot.run.count == 0 && !slot.truncated);
    slot.full = slot.size == slot_size;
    slot.last = slot.run.closing || slot.truncated;
    slot.records = slot.run.count;
    slot.first_record = numbers.take(slot.records);
    slot.done = 0;
}

// Calls `each(index, record)` for the slot's whole records in turn.
template <typename Each>
void for_each_record(Slot& slot, Each each)
{
    unsigned char* record = slot.bytes.get();
    for (std::size_t i = 0; i < slot.records; ++i, record += RecordOpener::record_size(record))
        each(i, record);
}

void open_records(RecordOpener& opener, Slot& slot, std::size_t end)
{
    for_each_record(slot, [&](std::size_t i, unsigned char* record) {
        if (i >= slot.done && i < end)
            opener.open_in_place(slot.first_record + i, record);
    });
    slot.done = std::max(slot.done, end);
}

// Every record of the slot is open before any is sent, so nothing of a slot with a forged record goes out.
void send_opened(int to, Slot& slot, const NoticeHandler& on_notice)
{
    std::vector<iovec> bodies;
    bodies.reserve(slot.records);
    for_each_record(slot, [&](std::size_t, unsigned char* record) {
        const std::size_t length = RecordOpener::record_size(record) - record_header_size - record_tag_size;
        if (RecordOpener::record_kind(record) == RecordKind::notice) {
            if (on_notice)
                on_notice({reinterpret_cast<const char*>(record + record_header_size), length});
        } else if (length) {
            bodies.push_back({record + record_header_size, length});
        }
    });
    send_vector(to, bodies.data(), bodies.size());
    if (slot.truncated)
        throw std::runtime_error("the repeater connection ended without the closing record");
}

} // namespace

void seal_stream(int from, int to, const SymmetricKey& key, const std::function<void()>& before_closing, int notices)
{
    RecordNumbers numbers;
    RecordSealer reading(key), sending(key);
    pump(
        from, to,
        [&](Slot& slot, const Slot*) {
            read_plain(from, notices, slot, numbers);
            seal_records(reading, slot, slot.records / 2);
        },
        [&](Slot& slot) {
            seal_records(sending, slot, slot.records);
            if (slot.last)
                before_closing();
            net::send_all(to, std::string_view(reinterpret_cast<const char*>(slot.bytes.get()), sealed_size(slot)));
        });
}

void open_stream(int from, int to, const SymmetricKey& key, const NoticeHandler& on_notice)
{
    RecordNumbers numbers;
    RecordOpener reading(key), sending(key);
    pump(
        from, to,
        [&](Slot& slot, const Slot* previous) {
            read_records(from, slot, previous, numbers);
            open_records(reading, slot, slot.records / 2);
        },
        [&](Slot& slot) {
            open_records(sending, slot, slot.records);
            send_opened(to, slot, on_notice);
        });
}

} // namespace quorvin::tunnel
