// Native events on their way to the page: in batches, one at a time, held while the page loads.
// Standard C++ and the shell's neutral headers only: these tests build for every platform.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main_loop.h"
#include "shell/bridge_script.h"
#include "shell/event_pump.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::pump_for;
using testsupport::pump_until;

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

// What the pump asked the page to run, and how to tell it the page has.
struct Page {
  std::vector<std::string> scripts;
  std::vector<std::function<void()>> dones;

  // The JSON text batch `i` hands the page.
  std::string text(size_t i) const {
    const std::string& script = scripts.at(i);
    const std::string head = std::string(shell::kDeliverFunction) + "(";
    EXPECT_TRUE(script.starts_with(head)) << script.substr(0, 80);
    EXPECT_TRUE(script.ends_with(");"));
    // The argument is a string literal JSON reads as well.
    return json::parse(script.substr(head.size(), script.size() - head.size() - 2)).get<std::string>();
  }
  // The events of batch `i`, as [name, payload] pairs.
  json batch(size_t i) const { return json::parse(text(i)); }
  // Tells the pump the page has run batch `i` (which may send the next one at once).
  void run(size_t i) {
    const auto done = dones.at(i);
    done();
  }
  // The payloads' "n" of every batch so far, in order.
  std::vector<int> numbers() const {
    std::vector<int> out;
    for (size_t i = 0; i < scripts.size(); ++i) {
      for (const auto& pair : batch(i)) out.push_back(pair[1]["n"].get<int>());
    }
    return out;
  }
};

class EventPumpTest : public ::testing::Test {
 protected:
  std::shared_ptr<Page> page_ = std::make_shared<Page>();
  shell::EventPump pump_{[page = page_](const std::string& script, std::function<void()> done) {
    page->scripts.push_back(script);
    page->dones.push_back(std::move(done));
  }};

  void emit(int n, const std::string& name = "test://n") { pump_.emit(name, json{{"n", n}}.dump()); }
};

TEST_F(EventPumpTest, NothingGoesBeforeThePageHasLoaded) {
  for (int i = 0; i < 3; ++i) emit(i);
  pump_for(30ms);
  EXPECT_TRUE(page_->scripts.empty());
  pump_.page_loaded();
  ASSERT_EQ(page_->scripts.size(), 1u);
  EXPECT_EQ(page_->batch(0), (json::array({json::array({"test://n", {{"n", 0}}}), json::array({"test://n", {{"n", 1}}}),
                                           json::array({"test://n", {{"n", 2}}})})));
}

TEST_F(EventPumpTest, PayloadsGoByteForByteAndNamesEscaped) {
  pump_.page_loaded();
  pump_.emit("a\"</script>\u2028", R"({"z":1,"a":"\u00e9"})");
  ASSERT_TRUE(pump_until([&] { return page_->scripts.size() == 1; }));
  const std::string& script = page_->scripts[0];
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
  EXPECT_EQ(page_->batch(0)[0][0], "a\"</script>\u2028");
  // The payload as emitted, key order included.
  EXPECT_EQ(page_->text(0), "[[\"a\\\"</script>\u2028\"," R"({"z":1,"a":"\u00e9"})" "]]");
}

// WebKitGTK's form: the batch is the call's argument as it is, JSON that JavaScriptCore reads
// without compiling the script.
TEST(EventPump, DeliveredAsTheValueTheBatchIsTheCallsJsonArgument) {
  std::vector<std::string> scripts;
  shell::EventPump pump([&](const std::string& script, std::function<void()> done) {
    scripts.push_back(script);
    done();
  }, shell::DeliveryForm::json_value);
  pump.page_loaded();
  pump.emit("a\"\u2028", R"({"z":1,"a":"\u00e9"})");
  for (int i = 0; i < 1500; ++i) pump.emit("e", json{{"n", i}}.dump());
  ASSERT_TRUE(pump_until([&] { return scripts.size() >= 2; }));
  const std::string head = std::string(shell::kDeliverFunction) + "(";
  std::vector<int> numbers;
  for (const auto& script : scripts) {
    ASSERT_TRUE(script.starts_with(head + "[[")) << script.substr(0, 80);
    ASSERT_TRUE(script.ends_with("]]);"));
    const json batch = json::parse(script.substr(head.size(), script.size() - head.size() - 2));
    for (const auto& pair : batch) {
      if (pair[0] == "e") numbers.push_back(pair[1]["n"].get<int>());
    }
  }
  EXPECT_TRUE(scripts[0].starts_with(head + "[[\"a\\\"\u2028\"," R"({"z":1,"a":"\u00e9"}],["e",{"n":0}])"))
      << "the payload byte for byte, the name as a JSON string";
  EXPECT_EQ(numbers, range(0, 1500));
}

TEST_F(EventPumpTest, BatchesGoInOrderTheNextOnlyOnceThePageHasRunTheLast) {
  pump_.page_loaded();
  for (int i = 0; i < 2500; ++i) emit(i);
  ASSERT_TRUE(pump_until([&] { return !page_->scripts.empty(); }));
  EXPECT_EQ(page_->batch(0).size(), 1000u) << "the pacer's first batch";
  // The page takes its time over the first: nothing more leaves meanwhile, and the next is smaller.
  pump_for(60ms);
  ASSERT_EQ(page_->scripts.size(), 1u);
  page_->run(0);
  ASSERT_EQ(page_->scripts.size(), 2u) << "the next batch leaves as soon as the page is done";
  EXPECT_EQ(page_->batch(1).size(), 750u);
  // Events emitted meanwhile, from another thread, come after those already queued.
  std::thread([this] {
    for (int i = 2500; i < 2600; ++i) emit(i);
  }).join();
  for (size_t i = 1; i < 10 && page_->numbers().size() < 2600; ++i) {
    ASSERT_EQ(page_->scripts.size(), i + 1);
    page_->run(i);
    pump_for(5ms);
  }
  EXPECT_EQ(page_->numbers(), range(0, 2600));
  pump_for(20ms);
  EXPECT_EQ(page_->numbers(), range(0, 2600)) << "nothing twice";
}

TEST_F(EventPumpTest, EventsWaitWhileThePageLoads) {
  pump_.page_loaded();
  emit(0);
  ASSERT_TRUE(pump_until([&] { return page_->scripts.size() == 1; }));
  page_->run(0);
  pump_.page_loading();
  emit(1);
  emit(2);
  pump_for(30ms);
  EXPECT_EQ(page_->scripts.size(), 1u);
  pump_.page_loaded();
  ASSERT_EQ(page_->scripts.size(), 2u);
  EXPECT_EQ(page_->numbers(), range(0, 3));
}

TEST_F(EventPumpTest, ALateDoneOfAnEarlierPageIsIgnored) {
  pump_.page_loaded();
  emit(0);
  ASSERT_TRUE(pump_until([&] { return page_->scripts.size() == 1; }));
  // The page reloads before it has run the batch; the new page gets what comes next at once.
  pump_.page_loading();
  pump_.page_loaded();
  emit(1);
  ASSERT_TRUE(pump_until([&] { return page_->scripts.size() == 2; }));
  emit(2);
  pump_for(30ms);
  ASSERT_EQ(page_->scripts.size(), 2u) << "the new page's batch is on its way";
  page_->run(0);  // the earlier page's, late
  pump_for(30ms);
  EXPECT_EQ(page_->scripts.size(), 2u) << "a late answer of an earlier page does not send the next batch";
  page_->run(1);
  ASSERT_EQ(page_->scripts.size(), 3u);
  EXPECT_EQ(page_->numbers(), range(0, 3));
}

TEST_F(EventPumpTest, NothingGoesToAPageWhoseProcessEndedUntilOneHasLoaded) {
  pump_.page_loaded();
  emit(0);
  ASSERT_TRUE(pump_until([&] { return page_->scripts.size() == 1; }));
  pump_.page_gone();
  emit(1);
  page_->run(0);  // the dead page's evaluation failing
  pump_for(30ms);
  EXPECT_EQ(page_->scripts.size(), 1u);
  pump_.page_loading();
  pump_.page_loaded();
  ASSERT_EQ(page_->scripts.size(), 2u);
  EXPECT_EQ(page_->numbers(), range(0, 2));
}

TEST_F(EventPumpTest, APageThatAnswersAtOnceGetsEverything) {
  auto seen = std::make_shared<Page>();
  shell::EventPump pump([seen](const std::string& script, std::function<void()> done) {
    seen->scripts.push_back(script);
    done();
  });
  pump.page_loaded();
  for (int i = 0; i < 3000; ++i) pump.emit("e", json{{"n", i}}.dump());
  ASSERT_TRUE(pump_until([&] { return seen->numbers().size() >= 3000; }));
  EXPECT_EQ(seen->numbers(), range(0, 3000));
  EXPECT_GE(seen->scripts.size(), 2u);
  EXPECT_EQ(pump.dropped(), 0u);
}

TEST(EventPump, AScheduledDrainAfterThePumpHasGoneDoesNothing) {
  auto calls = std::make_shared<int>(0);
  {
    shell::EventPump pump([calls](const std::string&, std::function<void()>) { ++*calls; });
    pump.page_loaded();
    pump.emit("e", "1");  // a drain is posted
  }
  pump_for(30ms);
  EXPECT_EQ(*calls, 0);
}

}  // namespace
