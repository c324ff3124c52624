#include "shell/sync_loop.h"

#include "core/ticker.h"

namespace lumetra {

void SyncLoop::run(std::stop_token ctx, std::chrono::milliseconds period, const Pass& pass, const Ran& ran) {
  Ticker ticker(period);
  std::string previous;  // the line of the latest pass that ran
  for (;;) {
    if (std::optional<SyncOutcome> outcome = pass(ctx)) {
      if (ctx.stop_requested()) return;
      if (!outcome->line.empty() && outcome->line != previous) app_.say(outcome->warn ? "warn" : "info", outcome->line);
      if (ran) ran(*outcome);
      previous = std::move(outcome->line);
    }
    kicks_.takeUntil(ctx, ticker.deadline());
    if (ctx.stop_requested()) return;
    ticker.consume();
  }
}

}  // namespace lumetra
