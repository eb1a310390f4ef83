// The port through which the session messenger sends and receives Cast
// messages. The messenger is the port's client.
#ifndef CASTKIT_CAST_STREAMING_PUBLIC_MESSAGE_PORT_H_
#define CASTKIT_CAST_STREAMING_PUBLIC_MESSAGE_PORT_H_

#include <string>
#include <string_view>

#include "castkit/platform/base/error.h"

namespace castkit::cast {

class MessagePort {
 public:
  class Client {
   public:
    virtual void OnMessage(const std::string& source_id, const std::string& message_namespace,
                           const std::string& message) = 0;
    virtual void OnError(Error error) = 0;
    virtual const std::string& source_id() = 0;

   protected:
    virtual ~Client() = default;
  };

  virtual ~MessagePort() = default;
  virtual void SetClient(Client& client) = 0;
  virtual void ResetClient() = 0;
  virtual void PostMessage(const std::string& destination_id,
                           const std::string& message_namespace,
                           const std::string& message) = 0;
};

}  // namespace castkit::cast

#endif  // CASTKIT_CAST_STREAMING_PUBLIC_MESSAGE_PORT_H_
