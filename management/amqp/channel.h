#pragma once
// One channel on a connection. It is opened as soon as it is built; what it sends before
// the broker has opened it is kept and sent in order afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace AMQP {

class Connection;
class Envelope;
class Tagger;

class Channel {
 public:
  // The connection must outlive the channel or cut it loose by being destroyed first.
  explicit Channel(Connection* connection);
  // Closes the channel on the broker when it is still open.
  virtual ~Channel();
  Channel(Channel const&) = delete;
  Channel& operator=(Channel const&) = delete;

  // Called once the broker has opened the channel (at once when it is open already).
  void onReady(std::function<void()> callback);
  // Called when the channel fails: closed by the broker, by a failed connection, or
  // because it could not be opened.
  void onError(std::function<void(char const*)> callback);

  // Closes the channel; false when it is closing or closed already.
  bool close();

  uint16_t id() const { return channelId; }
  bool ready() const { return state == State::Ready; }
  bool usable() const;

 private:
  friend class Connection;
  friend class Tagger;

  enum class State { Opening, Ready, Closing, Closed };
  // Publisher confirms: not asked for, asked for (confirm.select sent or queued), or switched
  // on by the broker's confirm.select-ok.
  enum class Confirms { Off, Requested, On };

  bool send(std::string frame);
  bool confirmSelect();
  // Only with confirms asked for. The message is handed to the connection once the broker
  // has switched confirms on (at once when it has), in the order of the calls: the n-th one
  // gets the broker's delivery tag n, as the tagger numbers it.
  bool publish(std::string_view exchange, std::string_view routingKey, Envelope const& envelope,
               int flags);
  bool writePublish(std::string frames);
  // Throws std::runtime_error unless the confirm can be for a message handed over since
  // confirms were switched on.
  void checkConfirm(char const* method, uint64_t deliveryTag, bool multiple) const;
  void attachTagger(Tagger* tagger) { confirms = tagger; }
  void detachTagger() { confirms = nullptr; }

  // Called by the connection.
  void processMethod(uint32_t method, void* decoded);
  void processHeader(uint64_t bodySize);
  void processBody(size_t size);
  void flushQueue();
  void reportError(char const* message);
  void detach();

  Connection* connection;
  uint16_t channelId = 0;
  State state = State::Opening;
  Tagger* confirms = nullptr;
  Confirms confirmMode = Confirms::Off;
  // Messages handed to the connection since confirms were switched on; the broker's delivery
  // tags run from 1 to this.
  uint64_t written = 0;
  // Publishes waiting for confirms to be switched on, oldest first.
  std::vector<std::string> waiting;
  std::function<void()> readyCallback;
  std::function<void(char const*)> errorCallback;
  // Frames held back until the broker has opened the channel.
  std::vector<std::string> queue;
  // Body bytes of a returned message that are still to be skipped.
  uint64_t skipBody = 0;
  bool expectHeader = false;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

}  // namespace AMQP
