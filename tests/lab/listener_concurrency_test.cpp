// The four listener commands called at once, over and over, through the router: every call
// is answered (no deadlock, no dropped call), and the listener is gone after the exit. Also
// built with ThreadSanitizer.
#include <thread>

#include <gtest/gtest.h>

#include "commands/tools.h"
#include "support/held.h"
#include "support/lab_guard.h"
#include "support/listener_lab.h"

TEST(ListenerConcurrency, EveryCallOfFourCommandsAtOnceIsAnswered) {
  REQUIRE_LAB();
  auto shell = listener_shell();
  shell.start();
  const char* names[] = {"server_status", "server_start", "health", "server_stop"};
  constexpr int THREADS = 8, ROUNDS = 6;
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int t = 0; t < THREADS; ++t) {
    callers.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r) {
        const std::string name = names[(t + r) % 4];
        const auto outcome = shell.call(name, nlohmann::json::object());
        if (!outcome.answer || !outcome.answer->ok) {
          ADD_FAILURE() << name
                        << (outcome.answer ? " failed: " + outcome.answer->body
                                           : std::string(" ended without answering"));
          continue;
        }
        ++answered;
        const auto answer = nlohmann::json::parse(outcome.answer->body);
        if (name == "health") {
          EXPECT_EQ(answer["problem"], nullptr);
        } else {
          // Which state shows depends on the interleaving (and iperf3 reopens its socket after
          // each probe's connection); what holds is that the record is whole.
          const std::string state = answer["state"];
          EXPECT_TRUE(state == "listening" || state == "stopped" || state == "blocked" ||
                      state == "failed")
              << name << ' ' << answer;
          EXPECT_TRUE(answer["port"].is_number_unsigned() && answer["addresses"].is_array())
              << answer;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(answered, THREADS * ROUNDS) << "calls left without a successful answer";
  shell.exit();
  EXPECT_FALSE(held_has_value(shell.app().state<Tools>()->server));
  EXPECT_TRUE(iperf3_children().empty());
}
