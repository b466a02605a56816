/*
 * Carries requests and replies over one byte stream. Requests gather in out_ until flush() sends
 * them; received bytes gather in in_ until take_packets() cuts whole replies out of them and files
 * each under its id. wait() then takes a reply by id, next_reply() by order of arrival, and both
 * may be mixed on one conversation. start() has to come first, since replies are not sorted out
 * before VERSION has been read. After the first failure the conversation stays lost, and sending
 * or receiving fails at once.
 */
#include "ssh/sftp_client.h"

#include <array>

#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "net/net_socket.h"

namespace {

// How long one wait for bytes lasts before the termination flag is looked at again.
constexpr int SFTP_POLL_MS = 200;
// Silence after which a server that owes replies counts as gone.
constexpr int SFTP_SILENCE_MS = NET_READ_TIMEOUT * 1000;
// The largest WRITE payload asked for, whatever the server allows: enough to keep a
// channel busy, small enough that a few in flight do not hold much memory.
constexpr std::uint64_t SFTP_MAX_CHUNK = 255 * 1024;

}  // namespace

// Keeps the first reason, as later failures only follow from it. Returns SFTP_LOST so that callers
// can fail in one statement.
int sftp_client::lose(const std::string& why) {
    if (!lost_) {
        lost_ = true;
        error_ = why;
        debug_trace(DBG_SSH, "SFTP: conversation lost: %s\n", why.c_str());
    }
    return SFTP_LOST;
}

int sftp_client::start() {
    sftp_packet init(SSH_FXP_INIT);
    init.u32(3);
    // INIT has no id either, so it bypasses queue() and is not counted as awaited.
    out_ += init.finish();
    if (flush() != 0) return SFTP_LOST;
    // VERSION has no id: it is read here, before any request is in flight.
    int waited = 0;
    for (;;) {
        std::size_t total = 0;
        int f = sftp_frame(in_, &total);
        if (f == SFTP_PARSE_BAD) return lose("Bad packet length from the server");
        if (f == SFTP_PARSE_OK) {
            sftp_reply r;
            // total includes the four-byte length in front. A VERSION without extensions is 9
            // bytes long, and the 5 after the length are parsed.
            if (sftp_parse(std::string_view(in_).substr(4, total - 4), r) != SFTP_PARSE_OK ||
                r.type != SSH_FXP_VERSION)
                return lose("The server did not start SFTP");
            // Only this packet is removed; bytes that came after it stay for take_packets().
            in_.erase(0, total);
            // Must be set before the limits request below, or take_packets() would leave its reply
            // unread.
            started_ = true;
            debug_trace(DBG_SSH, "SFTP: server speaks version %u\n", r.version);
            if (r.version < 3) return lose("The server's SFTP version is too old");
            for (auto& [name, value] : r.extensions) {
                debug_trace(DBG_SSH, "SFTP: extension %s (%s)\n", name.c_str(), value.c_str());
                extensions_[name] = value;
            }
            break;
        }
        int got = receive_some(SFTP_POLL_MS);
        if (got < 0) return SFTP_LOST;
        // Counts silence only: any bytes that arrive start the count again.
        waited = got > 0 ? 0 : waited + SFTP_POLL_MS;
        if (waited >= SFTP_SILENCE_MS) return lose("No answer to SFTP INIT");
    }
    if (has_extension("limits@openssh.com")) {
        std::uint32_t id = next_id();
        sftp_packet p(SSH_FXP_EXTENDED);
        p.u32(id).str("limits@openssh.com");
        sftp_reply r;
        if (call(p, id, r) != 0) return SFTP_LOST;
        sftp_limits l;
        if (r.type == SSH_FXP_EXTENDED_REPLY && sftp_parse_limits(r.data, l)) {
            // A limit of 0 keeps the default. A server allowing 1048576 bytes is still sent no
            // more than 261120 at a time.
            if (l.max_write > 0) write_chunk_ = static_cast<std::uint32_t>(std::min(l.max_write, SFTP_MAX_CHUNK));
            if (l.max_read > 0) read_chunk_ = static_cast<std::uint32_t>(std::min(l.max_read, SFTP_MAX_CHUNK));
            max_handles_ = l.max_open_handles;
            debug_trace(DBG_SSH, "SFTP: limits: write %u, read %u, open files %llu\n",
                        write_chunk_, read_chunk_,
                        static_cast<unsigned long long>(max_handles_));
        }
    }
    return 0;
}

bool sftp_client::has_extension(const std::string& name) const {
    return extensions_.count(name) != 0;
}

// awaited_ equals the size of pending_ as long as each id is fresh from next_id(); an id queued
// twice would be counted twice but answered once.
void sftp_client::queue(sftp_packet& p, std::uint32_t id) {
    out_ += p.finish();
    pending_[id] = true;
    ++awaited_;
}

int sftp_client::flush() {
    if (lost_) return SFTP_LOST;
    if (out_.empty()) return 0;
    if (t_.send(out_) != 0) return lose(t_.error());
    out_.clear();
    return 0;
}

// Returns 1 when bytes came, which need not complete a reply, so callers check again for what they
// want. The signal is looked at before each wait, which is why callers wait in short steps.
int sftp_client::receive_some(int timeout_ms) {
    if (lost_) return SFTP_LOST;
    if (signal_pending()) return lose("Interrupted");
    std::array<char, 65536> buf;
    long n = t_.receive(buf.data(), buf.size(), timeout_ms);
    if (n < 0) return lose(t_.error());
    if (n == 0) return 0;
    in_.append(buf.data(), static_cast<std::size_t>(n));
    if (take_packets() != 0) return SFTP_LOST;
    return 1;
}

int sftp_client::take_packets() {
    // Until VERSION has been read, start() looks at the bytes itself.
    if (!started_) return 0;
    // Counts the bytes of whole packets and removes them together after the loop. in_ must not
    // change before that, because rest points into it.
    std::size_t used = 0;
    for (;;) {
        std::size_t total = 0;
        std::string_view rest = std::string_view(in_).substr(used);
        int f = sftp_frame(rest, &total);
        if (f == SFTP_PARSE_NEED_MORE) break;
        if (f == SFTP_PARSE_BAD) return lose("Bad packet length from the server");
        sftp_reply r;
        if (sftp_parse(rest.substr(4, total - 4), r) != SFTP_PARSE_OK)
            return lose("Malformed packet from the server");
        auto it = pending_.find(r.id);
        // VERSION carries no request id, so it must not be matched to a pending request by
        // whatever r.id holds.
        if (it == pending_.end() || r.type == SSH_FXP_VERSION)
            return lose("A reply to no request from the server");
        pending_.erase(it);
        --awaited_;
        // The order is kept apart from the replies, as the map has none.
        arrived_.push_back(r.id);
        replies_[r.id] = std::move(r);
        used += total;
    }
    in_.erase(0, used);
    return 0;
}

// A timeout of 0 takes only what is already there; the loop goes on until a read brings nothing.
int sftp_client::drain() {
    if (flush() != 0) return SFTP_LOST;
    for (;;) {
        int got = receive_some(0);
        if (got < 0) return SFTP_LOST;
        if (got == 0) return 0;
    }
}

int sftp_client::wait(std::uint32_t id, sftp_reply& out) {
    if (flush() != 0) return SFTP_LOST;
    int waited = 0;
    // The reply may have come during an earlier call. Replies to other ids that arrive meanwhile
    // are kept for their own callers.
    while (!replies_.count(id)) {
        // Without this check, an id never queued or already taken would hold the caller until the
        // silence limit.
        if (!pending_.count(id)) return lose("Waiting for a request never sent");
        int got = receive_some(SFTP_POLL_MS);
        if (got < 0) return SFTP_LOST;
        waited = got > 0 ? 0 : waited + SFTP_POLL_MS;
        if (waited >= SFTP_SILENCE_MS) return lose("The server stopped answering");
    }
    auto it = replies_.find(id);
    out = std::move(it->second);
    // The id may be in the middle of arrived_. Only ids at the front are dropped now; next_reply()
    // skips the others when it reaches them.
    replies_.erase(it);
    while (!arrived_.empty() && !replies_.count(arrived_.front())) arrived_.pop_front();
    return 0;
}

int sftp_client::next_reply(sftp_reply& out) {
    if (flush() != 0) return SFTP_LOST;
    int waited = 0;
    for (;;) {
        // Ids already taken by wait() are skipped.
        while (!arrived_.empty() && !replies_.count(arrived_.front())) arrived_.pop_front();
        if (!arrived_.empty()) break;
        // Fails at once, since no wait could bring a reply.
        if (awaited_ == 0) return lose("Waiting for a reply when none is owed");
        int got = receive_some(SFTP_POLL_MS);
        if (got < 0) return SFTP_LOST;
        waited = got > 0 ? 0 : waited + SFTP_POLL_MS;
        if (waited >= SFTP_SILENCE_MS) return lose("The server stopped answering");
    }
    auto it = replies_.find(arrived_.front());
    arrived_.pop_front();
    out = std::move(it->second);
    replies_.erase(it);
    return 0;
}

// Sends whatever else was queued as well, ahead of this request.
int sftp_client::call(sftp_packet& p, std::uint32_t id, sftp_reply& out) {
    queue(p, id);
    return wait(id, out);
}

// The message is set for SSH_FX_OK too, but left untouched when the conversation is lost.
long sftp_client::status_call(sftp_packet& p, std::uint32_t id, std::string* message) {
    sftp_reply r;
    if (call(p, id, r) != 0) return SFTP_LOST;
    if (r.type != SSH_FXP_STATUS) {
        if (message) *message = "Unexpected reply";
        return SSH_FX_FAILURE;
    }
    if (message) *message = r.message.empty() ? sftp_status_text(r.status) : r.message;
    return r.status;
}
