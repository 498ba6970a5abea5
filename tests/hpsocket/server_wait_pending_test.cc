// HP_Server_WaitForPendingData: an application thread sleeps until the connection's queue has
// shrunk to what it asked, the connection closes, or its time is up; the writer wakes it.
#include <errno.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>

#include "tests/hpsocket/server_test_support.h"

namespace quillmere::testing {
namespace {

// More than loopback's socket buffers hold, so most of it waits in the engine's queue while the
// client does not read.
constexpr size_t kBacklog = 16 * 1024 * 1024;

struct Outcome {
  BOOL result;
  int error;
};

Outcome Wait(HP_HttpServer server, HP_CONNID id, int at_most, DWORD max_wait) {
  errno = 0;
  const BOOL result = HP_Server_WaitForPendingData(server, id, at_most, max_wait);
  return {result, errno};
}

// Queues kBacklog bytes for a client that reads nothing yet.
void Flood(HP_HttpServer server, HP_CONNID id) {
  const std::string bytes(kBacklog, 'x');
  ASSERT_TRUE(HP_Server_Send(server, id, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<int>(bytes.size())));
  int pending = 0;
  ASSERT_TRUE(HP_Server_GetPendingDataLength(server, id, &pending));
  ASSERT_GT(pending, 0);
}

TEST_F(ServerTest, WaitForPendingDataWakesAsTheClientReads) {
  HttpClient client(port_);
  const HP_CONNID id = AcceptedId();
  Flood(server_, id);

  const Outcome early = Wait(server_, id, 0, 100);
  EXPECT_FALSE(early.result) << "the client reads nothing yet";
  EXPECT_EQ(early.error, ETIMEDOUT);

  auto waiting = std::async(std::launch::async, [&] { return Wait(server_, id, 0, INFINITE); });
  EXPECT_EQ(client.Read(kBacklog, 20s).size(), kBacklog);
  const Outcome drained = waiting.get();
  EXPECT_TRUE(drained.result);
  int pending = -1;
  ASSERT_TRUE(HP_Server_GetPendingDataLength(server_, id, &pending));
  EXPECT_EQ(pending, 0);
  EXPECT_TRUE(Wait(server_, id, 0, 0).result) << "nothing pending: at once";
}

TEST_F(ServerTest, WaitForPendingDataEndsWhenTheConnectionCloses) {
  HttpClient client(port_);
  const HP_CONNID id = AcceptedId();
  Flood(server_, id);
  auto waiting = std::async(std::launch::async, [&] { return Wait(server_, id, 0, INFINITE); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(HP_Server_Disconnect(server_, id, TRUE));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  const Outcome closed = waiting.get();
  EXPECT_FALSE(closed.result);
  EXPECT_EQ(closed.error, EBADSLT);
}

TEST_F(ServerTest, WaitForPendingDataRefusesNetworkThreadsAndBadArguments) {
  std::promise<Outcome> in_callback;
  recorder().on_complete = [&](HP_HttpServer s, HP_CONNID id) {
    in_callback.set_value(Wait(s, id, 0, 1000));
    Answer(s, id);
    return HPR_OK;
  };
  HttpClient client(port_);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  const Outcome refused = in_callback.get_future().get();
  EXPECT_FALSE(refused.result) << "the writer it waits for may need this very thread";
  EXPECT_EQ(refused.error, EPERM);
  EXPECT_FALSE(client.ReadRawResponse().empty());

  const Outcome negative = Wait(server_, AcceptedId(), -1, 0);
  EXPECT_FALSE(negative.result);
  EXPECT_EQ(negative.error, EINVAL);
  const Outcome unknown = Wait(server_, 987654321, 0, 0);
  EXPECT_FALSE(unknown.result);
  EXPECT_EQ(unknown.error, EBADSLT);
}

}  // namespace
}  // namespace quillmere::testing
