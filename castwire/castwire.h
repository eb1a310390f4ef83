// castwire: the Cast v2 control channel to one receiver.
//
//   auto link = castwire::CastDeviceLink::connect_non_verified("192.0.2.10", 8009);
//   link->connection.connect("receiver-0");
//   auto app = link->receiver.launch_app(castwire::CastApp::custom("0F5096E8"));
//   auto msg = link->receive();   // ChannelMessage: a parsed reply or a raw message
//
// Frames are a 4-byte big-endian length and a protobuf CastMessage (own
// codec); payloads are JSON read under strict settings into records.
#pragma once

#include "castwire/cast_message.h"
#include "castwire/channels/connection.h"
#include "castwire/channels/heartbeat.h"
#include "castwire/channels/media.h"
#include "castwire/channels/receiver.h"
#include "castwire/error.h"
#include "castwire/lib.h"
#include "castwire/message_manager.h"
#include "castwire/records.h"
#include "castwire/stream.h"
