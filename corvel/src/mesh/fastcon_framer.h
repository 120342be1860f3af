// Cuts the mesh radio's byte stream into reply frames. A frame runs from one "AT+" to the next
// "AT+", or to the moment the line goes quiet (the caller's flush); it may arrive in any number
// of reads. Bytes outside a frame are dropped, and so is a frame that outgrows the frame buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// The frame buffer of the reply handling: a longer frame is dropped.
#define FASTCON_FRAME_MAX 100

class fastcon_framer {
public:
    using emit_fn = std::function<void(const uint8_t *frame, size_t len)>;
    // Called for dropped bytes: garbage outside a frame (oversize false) or an oversize frame.
    using drop_fn = std::function<void(const uint8_t *bytes, size_t len, bool oversize)>;

    explicit fastcon_framer(emit_fn emit, drop_fn drop = nullptr) : emit_(std::move(emit)), drop_(std::move(drop)) {}

    // Takes one read's bytes; every frame that the bytes complete is emitted, in order.
    void feed(const uint8_t *data, size_t len);
    // The line went quiet: a frame in progress is complete and emitted; stray bytes are dropped.
    void flush();
    // Forgets every byte held back.
    void reset() { buf_.clear(); }
    // Whether bytes are held back (a frame in progress or the start of a marker).
    bool pending() const { return !buf_.empty(); }

private:
    void drop(size_t n, bool oversize);

    emit_fn emit_;
    drop_fn drop_;
    std::vector<uint8_t> buf_; // starts with "AT+" while a frame is in progress
};
