#pragma once

// The SFTP conversation on one channel: requests queued and sent together, replies taken
// in whatever order the server sends them and kept by request id until asked for. Many
// requests of many files may be in flight at once; the table is per channel.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ssh/sftp_codec.h"

/// The byte stream under the SFTP conversation (an SSH channel; a script in tests).
class sftp_transport {
public:
    virtual ~sftp_transport() = default;
    /// Sends all of bytes. 0, or -1 (the reason in error()).
    virtual int send(std::string_view bytes) = 0;
    /// Waits up to timeout_ms (0: only what has arrived) for bytes: how many were read, 0
    /// when none came in time, -1 at the end of the stream or on failure.
    virtual long receive(char* buf, std::size_t len, int timeout_ms) = 0;
    virtual std::string error() const = 0;
};

// Results of the client's calls besides a status code: the conversation is over.
constexpr int SFTP_LOST = -1;

class sftp_client {
public:
    explicit sftp_client(sftp_transport& t) : t_(t) {}
    sftp_client(const sftp_client&) = delete;
    sftp_client& operator=(const sftp_client&) = delete;

    /// INIT and VERSION, then the server's limits when it offers them. 0, or SFTP_LOST.
    [[nodiscard]] int start();
    bool has_extension(const std::string& name) const;
    /// Bytes per WRITE and READ the server takes, and the files it lets be open at once
    /// (0: no limit named).
    std::uint32_t write_chunk() const { return write_chunk_; }
    std::uint32_t read_chunk() const { return read_chunk_; }
    std::uint64_t max_handles() const { return max_handles_; }

    /// A fresh request id, for a packet about to be queued.
    std::uint32_t next_id() { return ++last_id_; }
    /// Adds a finished request (its id inside) to the bytes waiting to be sent, and marks
    /// the id as awaited. Sent by flush() or by the next wait().
    void queue(sftp_packet& p, std::uint32_t id);
    /// Sends everything queued. 0, or SFTP_LOST.
    [[nodiscard]] int flush();
    /// Sends what is queued, then reads until the reply to id has come. 0 with out set, or
    /// SFTP_LOST (stream broken, signal, a reply nobody asked for).
    [[nodiscard]] int wait(std::uint32_t id, sftp_reply& out);
    /// Sends what is queued, then takes the reply that arrived first of those not yet
    /// taken, waiting for one when none has. 0 with out set, or SFTP_LOST (also when no
    /// request is awaited).
    [[nodiscard]] int next_reply(sftp_reply& out);
    /// Takes the replies that have arrived without waiting for more. 0, or SFTP_LOST.
    [[nodiscard]] int drain();
    bool has_reply(std::uint32_t id) const { return replies_.count(id) != 0; }
    std::size_t awaited() const { return awaited_; }

    /// One request and its reply. 0 with out set, or SFTP_LOST.
    [[nodiscard]] int call(sftp_packet& p, std::uint32_t id, sftp_reply& out);
    /// A request answered by STATUS: its code (SSH_FX_OK ...), or SFTP_LOST; a reply of
    /// another type counts as SSH_FX_FAILURE. The server's message goes to message.
    [[nodiscard]] long status_call(sftp_packet& p, std::uint32_t id, std::string* message);

    /// Why the conversation was lost.
    const std::string& error() const { return error_; }

private:
    int receive_some(int timeout_ms);
    int take_packets();
    int lose(const std::string& why);

    sftp_transport& t_;
    std::string out_;
    std::string in_;
    std::unordered_map<std::uint32_t, sftp_reply> replies_;
    std::deque<std::uint32_t> arrived_;  // ids of replies_ in the order they came
    std::unordered_map<std::uint32_t, bool> pending_;
    std::size_t awaited_ = 0;
    std::uint32_t last_id_ = 0;
    std::unordered_map<std::string, std::string> extensions_;
    std::uint32_t write_chunk_ = SFTP_DEFAULT_CHUNK;
    std::uint32_t read_chunk_ = SFTP_DEFAULT_CHUNK;
    std::uint64_t max_handles_ = 0;
    std::string error_;
    bool lost_ = false;
    bool started_ = false;
};
