#pragma once

/// Lets the heap that the state reader and the scan fill with records grow in large steps,
/// and marks each step for transparent huge pages while one lives.
///
/// A site of 100,000 files takes some 70 MB of records. Touched 4 kB at a time that is
/// 18,000 page faults, which on a virtual machine cost about a quarter of a listing; a huge
/// page (where the system grants them on request) maps 2 MB with one fault. Large
/// temporary buffers (the state file's text, the path indexes) come from the heap too, so
/// that their pages serve the records made after them instead of going back to the system.
/// The settings stay for the rest of the run: set back, the next free would hand the
/// untouched rest of a step back, and the next site's scan would fault it in again.
///
/// Without the GNU C library, or under a sanitizer's allocator, it does nothing.
class site_heap_growth {
public:
    site_heap_growth();
    ~site_heap_growth() { advise(); }
    site_heap_growth(const site_heap_growth&) = delete;
    site_heap_growth& operator=(const site_heap_growth&) = delete;

    /// Marks what the heap grew by since the last call. A comparison when it did not grow:
    /// call it after every record or large allocation, so that little of a new step is
    /// touched in 4 kB pages before it is marked.
    void advise();

private:
    char* marked_end_ = nullptr;  // the heap's end when last marked; nullptr: inactive
};
