#pragma once

#include <functional>
#include <string>

#include "net/net_events.h"

struct site;
struct site_entry;

/// How the engine tells the front end what happens, handed to every engine operation: the
/// front end fills it with its ui_ functions, tests with recording ones to see every
/// question, start and end in order with the driver calls. net goes on to the socket layer
/// and the protocol clients for progress, connection stages and warnings.
struct engine_callbacks {
    /// Asks before a remote change (only when prompting is on). Non-zero: yes.
    std::function<int(const site_entry& file)> confirm_change;
    std::function<void(const site_entry& file)> change_begin;
    /// Just before each change_begin: which of the run's sessions carries the change
    /// (connection 1..N, numbered in the order they opened), and the record's own diff
    /// state, which the step may be shown in another (the deletion that goes before a
    /// nooverwrite upload is shown as file_deleted). Empty: nobody asks.
    std::function<void(const site_entry& file, int connection, int own_diff)> change_origin;
    /// error: the driver's last error on failure; nullptr on success.
    std::function<void(const site_entry& file, int success, const std::string* error)> change_end;
    std::function<void(const site_entry& file)> local_begin;
    std::function<void(const site_entry& file, int success, const std::string* error)> local_end;
    /// Fetch recorded one remote entry.
    std::function<void(const site_entry& file)> listing_entry;
    /// Runs with several connections only: how far the run is, after every change ends and
    /// a few times a second between. done and total count changes; bytes are the file
    /// bytes moved; live is the sessions open now. Empty: nobody watches.
    std::function<void(int done, int total, long long bytes, int live)> status;
    /// 1 before and 0 after the calls that show a change which has already ended (begin,
    /// progress, end, one after the other), as runs with several connections show every
    /// change. The front end prints such a change even after a signal, since the engine
    /// records it. Empty: nothing to tell.
    std::function<void(int on)> whole_change;
    /// The server keeps no symbolic links at all; answer: what it said to the first link.
    /// Once per run, after that link's change_end: every link still ends as a failed
    /// change of its own. Empty: nobody is told.
    std::function<void(const site& s, const std::string& answer)> links_refused;
    /// A change to the server succeeded and its record now says so (on the thread that owns
    /// the records, after its change_end): the moment a copy of the state may be saved.
    /// Empty: nobody saves.
    std::function<void(const site_entry& file)> recorded;
    net_callbacks net;
};
