// The seam between the layer and the terminal: a backend presents canvases and reports input.
// The ncurses backend is the real one; the headless one serves tests.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <deque>
#include <string>
#include <vector>

#include "tui/canvas.hpp"
#include "tui/event.hpp"

namespace korvanta::tui {

struct TermSize {
    int width = 0;
    int height = 0;
    bool operator==(const TermSize&) const = default;
};

class Terminal {
  public:
    virtual ~Terminal() = default;
    // Takes over the terminal (alternate screen, raw keys, mouse). May throw.
    virtual void start() = 0;
    // Gives the terminal back as it was; safe to call twice or without start().
    virtual void stop() = 0;
    virtual TermSize size() const = 0;
    // Shows the canvas (one terminal update per call).
    virtual void present(const Canvas& canvas) = 0;
    // A descriptor that becomes readable when input may be waiting; -1 when there is none.
    virtual int input_fd() const = 0;
    // Every event waiting now (never blocks); a resize comes as a ResizeEvent.
    virtual std::vector<Event> read_events() = 0;

    // Bytes for the terminal itself (a notification's escape sequence), written whole by the
    // next present() once its frame is complete, never inside one: a sequence cut by a frame's
    // cursor moves would be shown as text, or swallow them. Dropped by stop().
    void queue_bytes(std::string bytes);
    bool has_queued_bytes() const { return !queued_.empty(); }

  protected:
    // What was queued, in order; the queue is empty afterwards.
    std::string take_queued_bytes();
    void drop_queued_bytes() { queued_.clear(); }

  private:
    std::string queued_;
};

// For tests: a size set by the test, events pushed by the test, the last canvas kept.
class HeadlessTerminal : public Terminal {
  public:
    HeadlessTerminal(int width = 80, int height = 24);
    ~HeadlessTerminal() override;

    void start() override { started_ = true; }
    void stop() override {
        started_ = false;
        drop_queued_bytes();
    }
    TermSize size() const override { return size_; }
    void present(const Canvas& canvas) override;
    int input_fd() const override { return fd_; }
    std::vector<Event> read_events() override;

    // Queues an event (a resize also changes size()) and makes input_fd() readable.
    void push(Event event);
    void set_size(int width, int height);

    bool started() const { return started_; }
    const Canvas& last() const { return last_; }
    int frames() const { return frames_; }
    // What the terminal was sent, in order: each frame as one "<frame N>" line, the queued
    // bytes as they were written.
    const std::string& output() const { return output_; }

  private:
    std::string output_;
    TermSize size_;
    std::deque<Event> events_;
    Canvas last_;
    int frames_ = 0;
    int fd_ = -1;  // an eventfd
    bool started_ = false;
};

}  // namespace korvanta::tui
