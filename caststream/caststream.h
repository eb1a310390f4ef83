/* The flat streaming-sender interface: the one door between the daemon and
 * the Cast Streaming sender.
 *
 * Texts cross as pointer-and-length pairs (not NUL-terminated; a null pointer
 * only with length 0), byte buffers with a 64-bit length. Every function may
 * be called from any thread, except that create and destroy must never be
 * called from inside a callback. All callbacks run on the sender's own
 * task-runner thread; the texts they receive are valid only during the call.
 *
 *   CastStreamSender* s = vorlacast_caststream_sender_create(
 *       ip, ip_len, "sender-0", 8, rid, rid_len, 1920, 1080, 8000000, 30, 1,
 *       ctx, on_send, on_negotiated, on_error, on_picture_lost);
 *   vorlacast_caststream_sender_set_negotiation_failed_fn(s, on_refused);  // optional
 *   vorlacast_caststream_sender_negotiate(s);     // the OFFER leaves via on_send
 *   vorlacast_caststream_sender_on_message(s, ...); // the receiver's ANSWER
 *   vorlacast_caststream_sender_enqueue_frame(s, data, size, key, pts_us);
 *   vorlacast_caststream_sender_destroy(s);
 *
 * At most one sender exists in the process at a time.
 *
 * No C++ exception leaves any of these functions: a failure inside one (out
 * of memory, say) gives its failure answer (null, -1) or, for the functions
 * without one, drops what they were handing over and logs it. */
#ifndef CASTSTREAM_CASTSTREAM_H_
#define CASTSTREAM_CASTSTREAM_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CastStreamSender CastStreamSender;

/* A session message to send to the receiver's application. */
typedef void (*vorlacast_caststream_send_fn)(void* user_data,
                                             const char* destination_id, size_t destination_id_len,
                                             const char* message_namespace, size_t namespace_len,
                                             const char* body, size_t body_len);
/* The ANSWER was applied; frames are accepted from now on. */
typedef void (*vorlacast_caststream_negotiated_fn)(void* user_data);
/* An error of the session (no or a bad ANSWER, a malformed message). */
typedef void (*vorlacast_caststream_error_fn)(void* user_data, const char* text, size_t text_len);
/* The receiver lost the picture and needs a key frame. */
typedef void (*vorlacast_caststream_picture_lost_fn)(void* user_data);
/* The session refused the receiver's reply to the OFFER (a failed result, a
 * bad body, no usable SSRC or port): it can no longer negotiate. Optional,
 * see vorlacast_caststream_sender_set_negotiation_failed_fn. */
typedef void (*vorlacast_caststream_negotiation_failed_fn)(void* user_data, const char* reason,
                                                           size_t reason_len);

/* Starts the streaming threads and builds the session, blocking until it is
 * built. Returns null, with nothing left running, when remote_ip is not an IP
 * address or is unspecified, multicast or broadcast, when fps_numerator < 0
 * or fps_denominator < 1, when send_fn is null, when the session's UDP socket
 * cannot be created or bound, when building it runs out of memory, or when
 * another sender still exists. */
CastStreamSender* vorlacast_caststream_sender_create(
    const char* remote_ip, size_t remote_ip_len,
    const char* source_id, size_t source_id_len,
    const char* receiver_id, size_t receiver_id_len,
    int32_t width, int32_t height, int32_t max_bitrate_bps,
    int32_t fps_numerator, int32_t fps_denominator,
    void* user_data,
    vorlacast_caststream_send_fn send_fn,
    vorlacast_caststream_negotiated_fn negotiated_fn,
    vorlacast_caststream_error_fn error_fn,
    vorlacast_caststream_picture_lost_fn picture_lost_fn);

/* Tells a refused reply to the OFFER through its own callback, so that a
 * caller can give up at once instead of waiting for a reply that will not be
 * accepted. Without it (or with null) the refusal reaches error_fn like any
 * other error of the session. Returns at once; it applies to everything the
 * session reports after the call, so call it before negotiate. */
void vorlacast_caststream_sender_set_negotiation_failed_fn(
    CastStreamSender* sender, vorlacast_caststream_negotiation_failed_fn negotiation_failed_fn);

/* Sends the OFFER (4 s wait for the ANSWER) and starts the 100 ms refresh of
 * the two getters. Returns at once. Call once. */
void vorlacast_caststream_sender_negotiate(CastStreamSender* sender);

/* Hands one received Cast message to the session. Returns at once. */
void vorlacast_caststream_sender_on_message(CastStreamSender* sender,
                                            const char* source_id, size_t source_id_len,
                                            const char* message_namespace, size_t namespace_len,
                                            const char* body, size_t body_len);

/* Copies and posts one encoded frame: 0 when posted, -1 while the session is
 * not negotiated or when the frame could not be copied (no memory); a frame
 * refused with -1 is dropped, and after a failed copy the sender wants a key
 * frame. Capture times must rise. */
int32_t vorlacast_caststream_sender_enqueue_frame(CastStreamSender* sender,
                                                  const uint8_t* data, uint64_t size,
                                                  int32_t key_frame, uint64_t capture_time_us);

/* 1 while the sender wants a key frame, else 0. Never blocks. */
int32_t vorlacast_caststream_sender_needs_keyframe(const CastStreamSender* sender);

/* The latest bandwidth estimate in bits per second (2000000 at first). */
int32_t vorlacast_caststream_sender_bandwidth(const CastStreamSender* sender);

/* Tears the session down, stops and joins the streaming threads and frees
 * the handle. Null does nothing. No callback runs after it returns. */
void vorlacast_caststream_sender_destroy(CastStreamSender* sender);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif  /* CASTSTREAM_CASTSTREAM_H_ */
