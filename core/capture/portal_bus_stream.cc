#include "core/capture/portal_bus_stream.h"

#include <algorithm>
#include <cstring>

namespace core::portal_bus {
namespace {

// The fixed part of a D-Bus message header: byte order, type, flags,
// version, body length, serial, length of the header-field array.
constexpr gsize kFixedHeader = 16;

// The input side: reads the socket and follows the message framing.
struct BoundedInput {
  GInputStream parent_instance;
  GInputStream* base;
  gsize limit;
  // Messages: the fixed header being collected, then what is left of the
  // message after it.
  guint8 header[kFixedHeader];
  gsize header_have;
  guint64 remaining;
  // Bytes that are no D-Bus framing: left for GDBus to refuse.
  gboolean unframed;
  // Why reading stopped; set once (by GDBus's thread), read by others.
  gchar* failure;
};
struct BoundedInputClass {
  GInputStreamClass parent_class;
};

// The output side passes everything to the socket's stream. It exists so
// that GDBus sees a stream that is not the socket's own: GDBus writes to a
// socket stream through the socket of what it takes for a socket connection.
struct PassOutput {
  GOutputStream parent_instance;
  GOutputStream* base;
};
struct PassOutputClass {
  GOutputStreamClass parent_class;
};

// The stream GDBus is given.
struct BoundedStream {
  GIOStream parent_instance;
  GIOStream* base;
  GInputStream* input;
  GOutputStream* output;
};
struct BoundedStreamClass {
  GIOStreamClass parent_class;
};

void bounded_input_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(BoundedInput, vorlacast_portal_bus_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, bounded_input_pollable_init))
void pass_output_pollable_init(GPollableOutputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(PassOutput, vorlacast_portal_bus_output, G_TYPE_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM, pass_output_pollable_init))
G_DEFINE_TYPE(BoundedStream, vorlacast_portal_bus_stream, G_TYPE_IO_STREAM)

BoundedInput* as_input(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, vorlacast_portal_bus_input_get_type(), BoundedInput);
}
PassOutput* as_output(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, vorlacast_portal_bus_output_get_type(), PassOutput);
}
BoundedStream* as_stream(gpointer p) {
  return G_TYPE_CHECK_INSTANCE_CAST(p, vorlacast_portal_bus_stream_get_type(), BoundedStream);
}

guint32 read_u32(const guint8* p, bool little) {
  if (little) return guint32(p[0]) | guint32(p[1]) << 8 | guint32(p[2]) << 16 | guint32(p[3]) << 24;
  return guint32(p[3]) | guint32(p[2]) << 8 | guint32(p[1]) << 16 | guint32(p[0]) << 24;
}

const gchar* failure_of(BoundedInput* self) { return static_cast<const gchar*>(g_atomic_pointer_get(&self->failure)); }

gboolean refuse(BoundedInput* self, GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, failure_of(self));
  return FALSE;
}

// Follows the bytes just read. False (with the error) at the header of a
// message larger than the limit.
gboolean follow(BoundedInput* self, const guint8* data, gsize n, GError** error) {
  while (n > 0 && !self->unframed) {
    if (self->remaining > 0) {
      const gsize skip = static_cast<gsize>(std::min<guint64>(self->remaining, n));
      self->remaining -= skip;
      data += skip;
      n -= skip;
      continue;
    }
    const gsize take = std::min(kFixedHeader - self->header_have, n);
    std::memcpy(self->header + self->header_have, data, take);
    self->header_have += take;
    data += take;
    n -= take;
    if (self->header_have < kFixedHeader) continue;
    self->header_have = 0;
    const guint8 order = self->header[0];
    if (order != 'l' && order != 'B') {
      self->unframed = TRUE;
      break;
    }
    const guint64 body = read_u32(self->header + 4, order == 'l');
    const guint64 fields = read_u32(self->header + 12, order == 'l');
    const guint64 total = kFixedHeader + (fields + 7) / 8 * 8 + body;
    if (total > self->limit) {
      gchar* why = g_strdup_printf("a message of %" G_GUINT64_FORMAT
                                   " bytes on the session bus is larger than the %" G_GSIZE_FORMAT
                                   " bytes the portal client reads",
                                   total, self->limit);
      g_atomic_pointer_set(&self->failure, why);
      return refuse(self, error);
    }
    self->remaining = total - kFixedHeader;
  }
  return TRUE;
}

gssize input_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  BoundedInput* self = as_input(stream);
  if (failure_of(self) != nullptr) return refuse(self, error) ? 0 : -1;
  const gssize n = g_input_stream_read(self->base, buffer, count, cancellable, error);
  if (n > 0 && !follow(self, static_cast<const guint8*>(buffer), static_cast<gsize>(n), error)) return -1;
  return n;
}

gboolean input_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
  return g_input_stream_close(as_input(stream)->base, cancellable, error);
}

gboolean input_can_poll(GPollableInputStream* stream) {
  GInputStream* base = as_input(stream)->base;
  return G_IS_POLLABLE_INPUT_STREAM(base) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(base));
}

gboolean input_is_readable(GPollableInputStream* stream) {
  return g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(as_input(stream)->base));
}

GSource* input_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  GSource* base_source =
      g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(as_input(stream)->base), nullptr);
  GSource* source = g_pollable_source_new_full(stream, base_source, cancellable);
  g_source_unref(base_source);
  return source;
}

gssize input_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  BoundedInput* self = as_input(stream);
  if (failure_of(self) != nullptr) return refuse(self, error) ? 0 : -1;
  const gssize n =
      g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base), buffer, count, nullptr, error);
  if (n > 0 && !follow(self, static_cast<const guint8*>(buffer), static_cast<gsize>(n), error)) return -1;
  return n;
}

void input_finalize(GObject* object) {
  BoundedInput* self = as_input(object);
  g_clear_object(&self->base);
  g_free(self->failure);
  G_OBJECT_CLASS(vorlacast_portal_bus_input_parent_class)->finalize(object);
}

void vorlacast_portal_bus_input_class_init(BoundedInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = input_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = input_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = input_close;
}

void vorlacast_portal_bus_input_init(BoundedInput*) {}

void bounded_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = input_can_poll;
  iface->is_readable = input_is_readable;
  iface->create_source = input_create_source;
  iface->read_nonblocking = input_read_nonblocking;
}

gssize output_write(GOutputStream* stream, const void* buffer, gsize count, GCancellable* cancellable,
                    GError** error) {
  return g_output_stream_write(as_output(stream)->base, buffer, count, cancellable, error);
}

gboolean output_flush(GOutputStream* stream, GCancellable* cancellable, GError** error) {
  return g_output_stream_flush(as_output(stream)->base, cancellable, error);
}

gboolean output_close(GOutputStream* stream, GCancellable* cancellable, GError** error) {
  return g_output_stream_close(as_output(stream)->base, cancellable, error);
}

gboolean output_can_poll(GPollableOutputStream* stream) {
  GOutputStream* base = as_output(stream)->base;
  return G_IS_POLLABLE_OUTPUT_STREAM(base) && g_pollable_output_stream_can_poll(G_POLLABLE_OUTPUT_STREAM(base));
}

gboolean output_is_writable(GPollableOutputStream* stream) {
  return g_pollable_output_stream_is_writable(G_POLLABLE_OUTPUT_STREAM(as_output(stream)->base));
}

GSource* output_create_source(GPollableOutputStream* stream, GCancellable* cancellable) {
  GSource* base_source =
      g_pollable_output_stream_create_source(G_POLLABLE_OUTPUT_STREAM(as_output(stream)->base), nullptr);
  GSource* source = g_pollable_source_new_full(stream, base_source, cancellable);
  g_source_unref(base_source);
  return source;
}

gssize output_write_nonblocking(GPollableOutputStream* stream, const void* buffer, gsize count, GError** error) {
  return g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(as_output(stream)->base), buffer, count,
                                                    nullptr, error);
}

void output_finalize(GObject* object) {
  g_clear_object(&as_output(object)->base);
  G_OBJECT_CLASS(vorlacast_portal_bus_output_parent_class)->finalize(object);
}

void vorlacast_portal_bus_output_class_init(PassOutputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = output_finalize;
  G_OUTPUT_STREAM_CLASS(klass)->write_fn = output_write;
  G_OUTPUT_STREAM_CLASS(klass)->flush = output_flush;
  G_OUTPUT_STREAM_CLASS(klass)->close_fn = output_close;
}

void vorlacast_portal_bus_output_init(PassOutput*) {}

void pass_output_pollable_init(GPollableOutputStreamInterface* iface) {
  iface->can_poll = output_can_poll;
  iface->is_writable = output_is_writable;
  iface->create_source = output_create_source;
  iface->write_nonblocking = output_write_nonblocking;
}

GInputStream* stream_input(GIOStream* stream) { return as_stream(stream)->input; }

GOutputStream* stream_output(GIOStream* stream) { return as_stream(stream)->output; }

gboolean stream_close(GIOStream* stream, GCancellable* cancellable, GError** error) {
  BoundedStream* self = as_stream(stream);
  // The socket's streams and the socket itself go with the base stream.
  return g_io_stream_close(self->base, cancellable, error);
}

void stream_finalize(GObject* object) {
  BoundedStream* self = as_stream(object);
  g_clear_object(&self->input);
  g_clear_object(&self->output);
  g_clear_object(&self->base);
  G_OBJECT_CLASS(vorlacast_portal_bus_stream_parent_class)->finalize(object);
}

void vorlacast_portal_bus_stream_class_init(BoundedStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = stream_finalize;
  G_IO_STREAM_CLASS(klass)->get_input_stream = stream_input;
  G_IO_STREAM_CLASS(klass)->get_output_stream = stream_output;
  G_IO_STREAM_CLASS(klass)->close_fn = stream_close;
}

void vorlacast_portal_bus_stream_init(BoundedStream*) {}

}  // namespace

GIOStream* bounded_stream_new(GIOStream* base, size_t max_message_bytes) {
  BoundedInput* input = as_input(g_object_new(vorlacast_portal_bus_input_get_type(), nullptr));
  input->base = G_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(base)));
  input->limit = max_message_bytes;
  BoundedStream* stream = as_stream(g_object_new(vorlacast_portal_bus_stream_get_type(), nullptr));
  stream->base = G_IO_STREAM(g_object_ref(base));
  stream->input = G_INPUT_STREAM(input);
  PassOutput* output = as_output(g_object_new(vorlacast_portal_bus_output_get_type(), nullptr));
  output->base = G_OUTPUT_STREAM(g_object_ref(g_io_stream_get_output_stream(base)));
  stream->output = G_OUTPUT_STREAM(output);
  return G_IO_STREAM(stream);
}

std::optional<std::string> bounded_stream_failure(GIOStream* stream) {
  if (stream == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(stream, vorlacast_portal_bus_stream_get_type())) {
    return std::nullopt;
  }
  const gchar* failure = failure_of(as_input(as_stream(stream)->input));
  if (failure == nullptr) return std::nullopt;
  return std::string(failure);
}

}  // namespace core::portal_bus
