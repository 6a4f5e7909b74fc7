// progress.cpp - a progress line on standard error while long work runs, drawn
// only when standard error is a terminal.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "tools/tool.h"

namespace {

// Draws a one-line status on standard error and erases it when the work ends. Callers that can
// count use Progress_Start, Progress_Update and Progress_Finish in that order, with the state kept
// in their Progress; other work runs under Progress_WhileRunning, whose second thread shows a
// spinner and the elapsed seconds. Both ways decide once, at the start, whether to draw, so a
// later Progress_Disable does not stop a line already active.
bool progressDisabled = false;
constexpr int64_t kRedrawMs = 100;
constexpr int kBarWidth = 30;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool OnTerminal() {
  return !progressDisabled && Os_IsTerminal(OsStream::Error);
}

void Draw(const Progress& progress, uint64_t done) {
  char line[160];
  if (progress.total > 0) {
    // The bar and the percentage stop at full, while the printed count keeps the real value. With
    // 50 of 200 done, 50 * 30 / 200 fills 7 cells and the line says 25%.
    uint64_t shown = done < progress.total ? done : progress.total;
    int filled = static_cast<int>(shown * kBarWidth / progress.total);
    char bar[kBarWidth + 1];
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kBarWidth] = 0;
    std::snprintf(line, sizeof line, "\r%s [%s] %3d%%  %llu/%llu %s\033[K", progress.label.c_str(),
                  bar, static_cast<int>(shown * 100 / progress.total),
                  static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(progress.total), progress.unit.c_str());
  } else {
    std::snprintf(line, sizeof line, "\r%s  %llu %s\033[K", progress.label.c_str(),
                  static_cast<unsigned long long>(done), progress.unit.c_str());
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
}

}  // namespace

void Progress_Disable() {
  progressDisabled = true;
}

void Progress_Start(Progress& progress, const std::string& label, uint64_t total,
                    const std::string& unit) {
  progress.label = label;
  progress.total = total;
  progress.unit = unit;
  progress.active = OnTerminal();
  progress.lastDrawMs = 0;
  if (progress.active) Draw(progress, 0);
}

void Progress_Update(Progress& progress, uint64_t done) {
  if (!progress.active) return;
  int64_t now = NowMs();
  // Updates within 100 ms of the last drawn one are dropped, so the line may lag behind the work.
  if (now - progress.lastDrawMs < kRedrawMs) return;
  progress.lastDrawMs = now;
  Draw(progress, done);
}

void Progress_Finish(Progress& progress) {
  if (!progress.active) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  progress.active = false;
}

void Progress_WhileRunning(const std::string& label, const std::function<void()>& work) {
  if (!OnTerminal()) {
    work();
    return;
  }
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int64_t start = NowMs();
  std::thread ticker([&] {
    static const char kSpinner[] = "|/-\\";
    std::unique_lock<std::mutex> lock(mutex);
    for (int tick = 0; !done; ++tick) {
      std::fprintf(stderr, "\r%s %c %llds\033[K", label.c_str(), kSpinner[tick % 4],
                   static_cast<long long>((NowMs() - start) / 1000));
      std::fflush(stderr);
      finished.wait_for(lock, std::chrono::milliseconds(200));
    }
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  });
  auto stop = [&] {
    {
      // The ticker holds this mutex except while it waits, so the change cannot fall between its
      // test of `done` and its wait, where the wake-up would be missed.
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    finished.notify_all();
    ticker.join();
  };
  // The ticker must be joined on the failing path too: it uses the locals above, and destroying a
  // joinable std::thread ends the program.
  try {
    work();
  } catch (...) {
    stop();
    throw;
  }
  stop();
}
