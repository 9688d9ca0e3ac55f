/*
 * Pins the default settings, how text is parsed into them and how they become a QUIC
 * configuration. Text enters through set for one key and value, or through apply for a
 * comma-separated list; a refusal comes back as a TuningError whose wording is checked too. set
 * checks the range of a single value, while quic_config checks the transport values again and
 * against each other before it fills the network configuration. The tests start from a default
 * Tuning or TransportTuning, so the defaults must themselves be valid.
 */
#include <gtest/gtest.h>

#include "kivo-core/engine/tuning.hpp"

namespace kivo::engine {
namespace tuning_test {

using std::chrono::milliseconds;

// A change to a default must be made here as well. Other tests lean on these values, such as the
// default stream window that lets the receive window check be reached.
TEST(Tuning, DefaultsMatchTheTable) {
  const Tuning t;
  EXPECT_TRUE(t.adaptive);
  EXPECT_EQ(t.lanes, 4u);
  EXPECT_EQ(t.leaves_per_request, 4u);
  EXPECT_EQ(t.pipeline_depth, 2u);
  EXPECT_EQ(t.max_in_flight_leaves, 32u);
  EXPECT_EQ(t.adapt_interval_ms, milliseconds(500));
  EXPECT_TRUE(t.compression);
  EXPECT_EQ(t.zstd_level, 1);
  EXPECT_EQ(t.transport.keep_alive_ms, milliseconds(2000));
  EXPECT_EQ(t.transport.path_keep_alive_ms, milliseconds(1000));
  EXPECT_EQ(t.transport.path_idle_ms, milliseconds(3000));
  EXPECT_EQ(t.transport.idle_timeout_ms, milliseconds(15000));
  // 2 * 1024 * 1024 for one stream, against 16 * 1024 * 1024 for the two windows below.
  EXPECT_EQ(t.transport.stream_receive_window, 2097152u);
  EXPECT_EQ(t.transport.receive_window, 16777216u);
  EXPECT_EQ(t.transport.send_window, 16777216u);
  EXPECT_EQ(t.transport.congestion, Congestion::Cubic);
}

// One call of set with its expected outcome. Refused cases carry a null check, which must not be
// called.
struct SetCase {
  std::string key;
  std::string value;
  bool ok;
  std::function<bool(const Tuning&)> check;  // on success
};

TEST(Tuning, SetParsesEachKindAndRange) {
  // Space around keys and values is trimmed, Unicode spaces included: a no-break space, 16 and an
  // ideographic space give 16. One leading plus is allowed, but a bare or doubled sign is not.
  // Limits are tried on both sides where it matters: 16 lanes pass and 17 fail, zstd_level takes
  // -7 and 19 but not -8 or 20. Words are case-sensitive, so TRUE and Cubic are refused.
  const std::vector<SetCase> cases = {
      {"lanes", " 16 ", true, [](const Tuning& t) { return t.lanes == 16; }},
      {" lanes\t", "16", true, [](const Tuning& t) { return t.lanes == 16; }},
      {"lanes", "+8", true, [](const Tuning& t) { return t.lanes == 8; }},
      {"lanes", "17", false, nullptr},
      {"lanes", "0", false, nullptr},
      {"lanes", "-1", false, nullptr},
      {"lanes", "+", false, nullptr},
      {"lanes", "", false, nullptr},
      {"lanes", "++8", false, nullptr},
      {"lanes", "8x", false, nullptr},
      {"lanes", "18446744073709551616", false, nullptr},  // 2^64 overflows
      {"lanes", "\u00a016\u3000", true, [](const Tuning& t) { return t.lanes == 16; }},
      {"zstd_level", "-7", true, [](const Tuning& t) { return t.zstd_level == -7; }},
      {"zstd_level", "19", true, [](const Tuning& t) { return t.zstd_level == 19; }},
      {"zstd_level", "+3", true, [](const Tuning& t) { return t.zstd_level == 3; }},
      {"zstd_level", "-8", false, nullptr},
      {"zstd_level", "20", false, nullptr},
      {"zstd_level", "-", false, nullptr},
      {"zstd_level", "-+1", false, nullptr},
      {"zstd_level", "-2147483649", false, nullptr},
      {"adaptive", "TRUE", false, nullptr},
      {"adaptive", "on", true, [](const Tuning& t) { return t.adaptive; }},
      {"compression", "off", true, [](const Tuning& t) { return !t.compression; }},
      {"compression", "no", true, [](const Tuning& t) { return !t.compression; }},
      {"adaptive", "2", false, nullptr},
      {"congestion", "bbr", true, [](const Tuning& t) { return t.transport.congestion == Congestion::Bbr; }},
      {"congestion", "newreno", true,
       [](const Tuning& t) { return t.transport.congestion == Congestion::NewReno; }},
      {"congestion", "reno", false, nullptr},
      {"congestion", "Cubic", false, nullptr},
      {"keep_alive_ms", "100", true, [](const Tuning& t) { return t.transport.keep_alive_ms == milliseconds(100); }},
      {"keep_alive_ms", "99", false, nullptr},
      {"idle_timeout_ms", "600000", true,
       [](const Tuning& t) { return t.transport.idle_timeout_ms == milliseconds(600000); }},
      {"idle_timeout_ms", "600001", false, nullptr},
      {"receive_window", "4294967296", true, [](const Tuning& t) { return t.transport.receive_window == 4294967296u; }},
      {"stream_receive_window", "1073741825", false, nullptr},
      {"send_window", "65535", false, nullptr},
      {"adapt_interval_ms", "10", true, [](const Tuning& t) { return t.adapt_interval_ms == milliseconds(10); }},
      {"max_in_flight_leaves", "1025", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key \"" + c.key + "\" value \"" + c.value + "\"");
    // A fresh object for each case keeps earlier values out and makes the comparison with Tuning{}
    // meaningful.
    Tuning t;
    const auto r = t.set(c.key, c.value);
    EXPECT_EQ(r.has_value(), c.ok);
    // Both flags are tested so that an unexpected outcome is reported by the EXPECT above, without
    // calling a null check or reading an error that is not there.
    if (c.ok && r) {
      EXPECT_TRUE(c.check(t));
    } else if (!c.ok && !r) {
      // A refused value leaves everything as it was and names the key and value as given.
      EXPECT_EQ(t, Tuning{});
      EXPECT_EQ(r.error(), TuningError::bad_value(c.key, c.value));
    }
  }
}

// Lookup trims the key but does not fold case, so Lanes is not lanes.
TEST(Tuning, UnknownKeysAreCaseSensitiveAndQuoted) {
  Tuning t;
  auto r = t.set("Lanes", "4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TuningError::unknown_key("Lanes"));
  // The text lists the known keys in a fixed order, so adding or moving a key changes this string.
  EXPECT_EQ(r.error().text(),
            "unknown tuning key \"Lanes\" (known: adaptive, lanes, leaves_per_request, pipeline_depth, "
            "max_in_flight_leaves, adapt_interval_ms, compression, zstd_level, keep_alive_ms, path_keep_alive_ms, "
            "path_idle_ms, idle_timeout_ms, stream_receive_window, receive_window, send_window, congestion "
            "(cubic, newreno, bbr))");
  r = t.set("  a\"b\\c\n ", "1");
  ASSERT_FALSE(r);
  // The error stores the key trimmed but not escaped. Escaping happens in text(), where the quote
  // and the backslash each gain a backslash.
  EXPECT_EQ(r.error().key, "a\"b\\c");
  EXPECT_TRUE(r.error().text().starts_with("unknown tuning key \"a\\\"b\\\\c\" (known: "));
}

TEST(Tuning, BadValueTextQuotesTheValueOnly) {
  Tuning t;
  const auto r = t.set(" lanes ", " 17\t");
  ASSERT_FALSE(r);
  // 17 is over the limit for lanes. Unlike an unknown key, a bad value is reported untrimmed: the
  // value is quoted with its tab written as \t, and the key stands bare with its own spaces, hence
  // the two spaces before lanes.
  EXPECT_EQ(r.error().text(), "bad value \" 17\\t\" for tuning key  lanes ");
}

TEST(Tuning, ApplyStopsAtTheFirstFailure) {
  Tuning t;
  // The items are handled from left to right. The blank one is skipped, pipeline_depth=9 is
  // refused, and adaptive=no is never reached.
  const auto r = t.apply("lanes=8,   ,pipeline_depth=9,adaptive=no");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TuningError::bad_value("pipeline_depth", "9"));
  // What was set before the failure stays; apply does not roll back.
  EXPECT_EQ(t.lanes, 8u);
  EXPECT_TRUE(t.adaptive);

  Tuning u;
  // An item without an equals sign is reported as an unknown key, trimmed, even when it names a
  // real one.
  const auto missing = u.apply(" lanes ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), TuningError::unknown_key("lanes"));

  Tuning v;
  // Spaces around the equals sign, an empty item and a trailing comma are all accepted.
  EXPECT_TRUE(v.apply("lanes = 2 ,zstd_level=-3,,congestion=bbr,"));
  EXPECT_EQ(v.lanes, 2u);
  EXPECT_EQ(v.zstd_level, -3);
  EXPECT_EQ(v.transport.congestion, Congestion::Bbr);

  // Later "=" belong to the value.
  Tuning w;
  const auto eq = w.apply("lanes=4=4");
  ASSERT_FALSE(eq);
  EXPECT_EQ(eq.error(), TuningError::bad_value("lanes", "4=4"));
}

TEST(Tuning, QuicConfigChecksInOrder) {
  // One edit to the default transport settings, with the field name the error must give.
  struct Case {
    const char* name;
    std::function<void(TransportTuning&)> change;
    const char* failure;  // null: passes
  };
  // Keep-alive times must be above zero, and the keep-alive must be strictly below the idle
  // timeout, so equal values fail. Windows must stay under 2^62, the first value that a QUIC
  // variable-length integer cannot hold. 2^62 milliseconds would overflow a 64-bit count once
  // turned into nanoseconds.
  const std::vector<Case> cases = {
      {"defaults", [](TransportTuning&) {}, nullptr},
      {"keep-alive equal to the idle timeout",
       [](TransportTuning& t) { t.keep_alive_ms = t.idle_timeout_ms; }, "keep_alive"},
      {"path keep-alive over the path idle time",
       [](TransportTuning& t) {
         // Each of the two times is acceptable alone; the pair fails because keep-alives every
         // 5000 ms would come after the path is idle at 3000 ms.
         t.path_keep_alive_ms = milliseconds(5000);
         t.path_idle_ms = milliseconds(3000);
       },
       "path_keep_alive"},
      {"zero keep-alive", [](TransportTuning& t) { t.keep_alive_ms = milliseconds(0); }, "keep_alive"},
      {"zero path keep-alive", [](TransportTuning& t) { t.path_keep_alive_ms = milliseconds(0); }, "path_keep_alive"},
      {"negative idle timeout", [](TransportTuning& t) { t.idle_timeout_ms = milliseconds(-1); }, "idle_timeout"},
      {"idle timeout beyond nanoseconds",
       [](TransportTuning& t) { t.idle_timeout_ms = milliseconds(std::int64_t{1} << 62); }, "idle_timeout"},
      {"stream window of 2^62", [](TransportTuning& t) { t.stream_receive_window = std::uint64_t{1} << 62; },
       "stream window"},
      {"receive window of 2^62 (the stream window is checked first)",
       [](TransportTuning& t) { t.receive_window = std::uint64_t{1} << 62; }, "receive window"},
      {"both windows too large: the stream window is named",
       [](TransportTuning& t) {
         // Both fields break the limit and only one can be reported, so this fixes the order of
         // the checks.
         t.stream_receive_window = ~std::uint64_t{0};
         t.receive_window = ~std::uint64_t{0};
       },
       "stream window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportTuning t;
    c.change(t);
    const auto r = t.quic_config();
    if (c.failure == nullptr) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Bad settings are reported as a failure to bind, the same kind of error as an endpoint that
    // cannot start, with the field named at the end of the text.
    EXPECT_EQ(r.error().kind, net::NetError::Kind::Bind);
    EXPECT_EQ(r.error().text(),
              std::string("could not start the network endpoint: transport tuning: ") + c.failure + " out of range");
  }
}

TEST(Tuning, QuicConfigCarriesTheSettings) {
  Tuning t;
  // The values differ from the defaults and from one another, so a field that is left out or
  // swapped with another shows up below. They also keep each keep-alive below its idle time, as
  // quic_config demands.
  ASSERT_TRUE(t.apply("keep_alive_ms=700,idle_timeout_ms=9000,stream_receive_window=65536,"
                      "receive_window=131072,send_window=262144,path_keep_alive_ms=200,path_idle_ms=900,"
                      "congestion=newreno"));
  const auto c = t.transport.quic_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->keep_alive, milliseconds(700));
  EXPECT_EQ(c->idle_timeout, milliseconds(9000));
  EXPECT_EQ(c->stream_receive_window, 65536u);
  EXPECT_EQ(c->receive_window, 131072u);
  EXPECT_EQ(c->send_window, 262144u);
  EXPECT_EQ(c->path_keep_alive, milliseconds(200));
  EXPECT_EQ(c->path_idle, milliseconds(900));
  // The names differ between the two enums: NewReno becomes Reno, and Bbr becomes Bbr2 further
  // down.
  EXPECT_EQ(c->congestion, net::CongestionControl::Reno);
  // The upper limits are not tuning keys. They must be at least the configured windows, or the
  // windows could not take effect in full.
  EXPECT_GE(c->max_stream_receive_window, c->stream_receive_window);
  EXPECT_GE(c->max_receive_window, c->receive_window);
  ASSERT_TRUE(t.set("congestion", "bbr"));
  // quic_config reads the current settings on each call, so the change shows in a new result while
  // c keeps the earlier one.
  EXPECT_EQ(t.transport.quic_config()->congestion, net::CongestionControl::Bbr2);
}

}  // namespace tuning_test
}  // namespace kivo::engine
