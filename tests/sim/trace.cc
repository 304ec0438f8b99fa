/*
 * Samples a run once per virtual second and turns the rows into averages and a text table. The
 * recorder keeps the previous counter readings and stores the differences, so each row holds one
 * second's traffic rather than running totals. Range selects rows for the goodput, loss and
 * formatting methods, which therefore share its bounds.
 */
#include "sim/trace.h"

#include <fmt/format.h>

namespace mirvak::sim {

std::vector<const TraceRow*> Trace::Range(int fromSecond, int toSecond) const {
  std::vector<const TraceRow*> out;
  for (const TraceRow& r : rows) {
    // The start is excluded and the end included: 0 to 10 takes seconds 1 to 10, and 10 to 20
    // follows without counting a row twice. The pointers refer into rows, so they hold only while
    // rows is unchanged.
    if (r.second > fromSecond && r.second <= toSecond) out.push_back(&r);
  }
  return out;
}

double Trace::GoodputBitsPerSecond(int fromSecond, int toSecond) const {
  auto rs = Range(fromSecond, toSecond);
  if (rs.empty()) return 0;
  double bytes = 0;
  for (const TraceRow* r : rs) bytes += static_cast<double>(r->goodputBytes);
  // Divides by the rows found, not the span asked for: if 0 to 10 matches only 4 rows, the mean is
  // over 4 seconds.
  return bytes * 8 / static_cast<double>(rs.size());
}

// Sums packets before dividing, so busy seconds weigh more: 10 drops of 100 and then 0 of 900 give
// 0.01, not 0.05. A negative pathIndex takes all paths together.
double Trace::LossRate(int fromSecond, int toSecond, int pathIndex) const {
  double offered = 0, dropped = 0;
  for (const TraceRow* r : Range(fromSecond, toSecond)) {
    for (std::size_t i = 0; i < r->paths.size(); i++) {
      if (pathIndex >= 0 && static_cast<std::size_t>(pathIndex) != i) continue;
      offered += static_cast<double>(r->paths[i].link.offeredPackets);
      dropped += static_cast<double>(r->paths[i].link.Drops());
    }
  }
  return offered == 0 ? 0 : dropped / offered;
}

std::string Trace::Header() {
  // The column widths must match those in FormatRow, or the headings no longer line up.
  return fmt::format("{:>4} {:>8} | {:<6} {:>8} {:>6} {:>5} {:>7} {:>8} {:>8} {:>8} {:>6} {:<8} {}",
                     "t/s", "goodput", "path", "sent", "loss%", "pol", "rtt/ms", "cwnd/kB",
                     "infl/kB", "pace", "dt/ms", "bbr", "policer");
}

std::string Trace::FormatRow(const TraceRow& row) {
  std::string out;
  const double goodput = static_cast<double>(row.goodputBytes) * 8 / 1e6;
  if (row.paths.empty()) {
    out += fmt::format("{:>4} {:>8.2f} |\n", row.second, goodput);
    return out;
  }
  for (std::size_t i = 0; i < row.paths.size(); i++) {
    const PathTrace& p = row.paths[i];
    const double sent = static_cast<double>(p.link.offeredBytes) * 8 / 1e6;
    const double loss = p.link.offeredPackets == 0 ? 0
                                                   : 100.0 * static_cast<double>(p.link.Drops()) /
                                                         static_cast<double>(p.link.offeredPackets);
    // Later paths of the same second get 13 blanks, the width of the time and goodput columns (4 +
    // 1 + 8).
    const std::string lead =
        i == 0 ? fmt::format("{:>4} {:>8.2f}", row.second, goodput) : std::string(13, ' ');
    out += fmt::format(
        "{} | {:<6} {:>8.2f} {:>6.2f} {:>5} {:>7.1f} {:>8.1f} {:>8.1f} {:>8.2f} {:>6.0f} {:<8} "
        "{}\n",
        lead, p.sender.label, sent, loss, p.link.policerDrops,
        std::chrono::duration<double, std::milli>(p.sender.smoothedRTT).count(),
        static_cast<double>(p.sender.window) / 1e3, static_cast<double>(p.sender.inFlight) / 1e3,
        p.sender.pacingRate * 8 / 1e6,
        std::chrono::duration<double, std::milli>(p.sender.deliveryTime).count(),
        p.sender.bbrState.empty() ? "-" : p.sender.bbrState,
        p.sender.policer.empty() ? "-" : p.sender.policer);
  }
  return out;
}

std::string Trace::Format() const { return Format(0, 1 << 30); }

std::string Trace::Format(int fromSecond, int toSecond) const {
  std::string out = Header() + "\n";
  for (const TraceRow* r : Range(fromSecond, toSecond)) out += FormatRow(*r);
  return out;
}

TraceRecorder::TraceRecorder(Simulator& sim, std::vector<const Path*> paths, Side from,
                             std::function<std::uint64_t()> goodputCounter, Sampler sampler)
    : sim_(sim),
      paths_(std::move(paths)),
      from_(from),
      goodput_(std::move(goodputCounter)),
      sampler_(std::move(sampler)) {}

void TraceRecorder::Start(std::function<void(const TraceRow&)> onRow) {
  onRow_ = std::move(onRow);
  origin_ = sim_.Now();
  lastLinks_.clear();
  // Takes the starting readings, so traffic from before Start stays out of the first row. sample
  // matches these to paths_ by index.
  for (const Path* p : paths_) lastLinks_.push_back(p->Counters(from_));
  lastGoodput_ = goodput_ ? goodput_() : 0;
  sim_.After(std::chrono::seconds(1), [this] { sample(); });
}

void TraceRecorder::sample() {
  TraceRow row;
  row.second = ++second_;
  const std::uint64_t g = goodput_ ? goodput_() : 0;
  row.goodputBytes = g - lastGoodput_;
  lastGoodput_ = g;
  std::vector<PathSample> samples = sampler_ ? sampler_() : std::vector<PathSample>{};
  for (std::size_t i = 0; i < paths_.size(); i++) {
    PathTrace pt;
    // Set before the search, so a path that the sampler doesn't report still gets a labelled row
    // with its link counters.
    pt.sender.label = paths_[i]->Label();
    for (PathSample& s : samples) {
      if (s.label == paths_[i]->Label()) {
        pt.sender = s;
        break;
      }
    }
    const LinkCounters now = paths_[i]->Counters(from_);
    pt.link = now - lastLinks_[i];
    lastLinks_[i] = now;
    row.paths.push_back(std::move(pt));
  }
  trace_.rows.push_back(std::move(row));
  if (onRow_) onRow_(trace_.rows.back());
  // Counted from origin_ rather than from now, so the samples stay on whole seconds: after row 5
  // the next is due at origin_ plus 6 s. Each sample schedules another, so the event queue doesn't
  // run empty by itself once Start was called, and the recorder must outlive the running of these
  // events.
  sim_.At(origin_ + std::chrono::seconds(second_ + 1), [this] { sample(); });
}

}  // namespace mirvak::sim
