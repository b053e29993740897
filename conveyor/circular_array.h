// A bounded first-in-first-out store of ints shared by many threads, kept as
// a monitor: every operation runs under `mutex`, and a thread that cannot go
// on waits on one of three condition variables.
//
// Beside the blocking insert and extract it carries a stop flag. stop() holds
// every producer back at its next insert while consumers go on extracting;
// start() lets the producers go again, but when the buffer was stopped with
// items in it, only after the consumers have taken all of them.
//
// Invariants whenever `mutex` is free:
//   0 <= count <= size;  in == (out + count) % size;  stopped is 0 or 1;
//   the items, oldest first, are buffer[out], buffer[(out + 1) % size], ...
//
// Who waits where, and who wakes them:
//   canInsert   insert() while full or stopped;
//               woken by extract() while running (one), by start() (all).
//   canExtract  extract() while empty; woken by insert() (one).
//   drained     start() while stopped and not empty;
//               woken by the extract() that empties a stopped buffer (all).
//
// A capacity below 1 is taken as 1: the buffer then holds one item, so no
// ring of zero slots and no modulo by zero can arise.
//
// A mutex or condition variable that cannot be initialised ends the process
// with a report on standard error and status 255.
//
// The destructor must run only once no thread is inside or waiting in any
// operation.
#pragma once

#include <pthread.h>

#include <cstdint>

class CircularArray {
public:
    explicit CircularArray(int n);
    ~CircularArray();
    CircularArray(const CircularArray&) = delete;
    CircularArray& operator=(const CircularArray&) = delete;
    CircularArray(CircularArray&&) = delete;
    CircularArray& operator=(CircularArray&&) = delete;

    // Waits until there is a free slot and the buffer is not stopped, then
    // appends value.
    void insert(int value);
    // Waits until the buffer holds an item, then removes the oldest into
    // value. A stopped buffer is still drained.
    void extract(int& value);
    // Sets the stop flag and returns at once.
    void stop();
    // If the buffer is stopped and not empty, waits until it is empty; then
    // clears the stop flag and wakes every waiting producer.
    void start();

private:
    pthread_mutex_t mutex;
    pthread_cond_t canInsert;   // guarded by mutex
    pthread_cond_t canExtract;  // guarded by mutex
    pthread_cond_t drained;     // guarded by mutex
    std::int32_t count;         // guarded by mutex
    std::int32_t size;          // fixed at construction
    std::int32_t stopped;       // guarded by mutex
    std::int32_t in;            // guarded by mutex
    std::int32_t out;           // guarded by mutex
    int* buffer;                // guarded by mutex; size slots, owned
};
