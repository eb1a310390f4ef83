/* A plain C caller of the flat streaming-sender interface, compiled as C:
 * it uses each function with the parameters the interface has always had
 * (three texts, five integers, user data, then the four callbacks send,
 * negotiated, error and picture lost), so a change of any of them fails to
 * build here. At run time it drives one sender through its life against no
 * receiver: the OFFER leaves through the send callback, a refused ANSWER
 * reaches the error callback (this caller sets no refusal callback), frames
 * are refused before negotiation, and the getters give their first values.
 *
 * Exits 0 when every check held; otherwise prints what failed. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "caststream/caststream.h"

static const char kReceiverId[] = "receiver-app-1";
static const char kWebrtc[] = "urn:x-cast:com.google.cast.webrtc";

struct Calls {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  char offer[65536];
  size_t offer_len;
  int sent;
  int negotiated;
  int errors;
  char last_error[512];
  int picture_lost;
};

static int failures = 0;

#define CHECK(cond)                                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                          \
    }                                                                      \
  } while (0)

static void on_send(void* user_data, const char* destination_id, size_t destination_id_len,
                    const char* message_namespace, size_t namespace_len, const char* body,
                    size_t body_len) {
  struct Calls* calls = (struct Calls*)user_data;
  pthread_mutex_lock(&calls->mutex);
  if (destination_id_len == strlen(kReceiverId) &&
      memcmp(destination_id, kReceiverId, destination_id_len) == 0 &&
      namespace_len == strlen(kWebrtc) && memcmp(message_namespace, kWebrtc, namespace_len) == 0 &&
      body_len < sizeof calls->offer) {
    memcpy(calls->offer, body, body_len);
    calls->offer[body_len] = '\0';
    calls->offer_len = body_len;
  }
  calls->sent++;
  pthread_cond_broadcast(&calls->changed);
  pthread_mutex_unlock(&calls->mutex);
}

static void on_negotiated(void* user_data) {
  struct Calls* calls = (struct Calls*)user_data;
  pthread_mutex_lock(&calls->mutex);
  calls->negotiated++;
  pthread_cond_broadcast(&calls->changed);
  pthread_mutex_unlock(&calls->mutex);
}

static void on_error(void* user_data, const char* text, size_t text_len) {
  struct Calls* calls = (struct Calls*)user_data;
  pthread_mutex_lock(&calls->mutex);
  size_t n = text_len < sizeof calls->last_error - 1 ? text_len : sizeof calls->last_error - 1;
  memcpy(calls->last_error, text, n);
  calls->last_error[n] = '\0';
  calls->errors++;
  pthread_cond_broadcast(&calls->changed);
  pthread_mutex_unlock(&calls->mutex);
}

static void on_picture_lost(void* user_data) {
  struct Calls* calls = (struct Calls*)user_data;
  pthread_mutex_lock(&calls->mutex);
  calls->picture_lost++;
  pthread_cond_broadcast(&calls->changed);
  pthread_mutex_unlock(&calls->mutex);
}

/* Waits up to 5 s until *counter reaches at least want. */
static int wait_count(struct Calls* calls, const int* counter, int want) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 5;
  pthread_mutex_lock(&calls->mutex);
  while (*counter < want) {
    if (pthread_cond_timedwait(&calls->changed, &calls->mutex, &deadline) != 0) break;
  }
  int reached = *counter >= want;
  pthread_mutex_unlock(&calls->mutex);
  return reached;
}

/* The OFFER's "seqNum", or -1. */
static long offer_sequence_number(const char* offer) {
  const char* at = strstr(offer, "\"seqNum\":");
  return at ? strtol(at + strlen("\"seqNum\":"), NULL, 10) : -1;
}

int main(void) {
  struct Calls calls;
  memset(&calls, 0, sizeof calls);
  pthread_mutex_init(&calls.mutex, NULL);
  pthread_cond_init(&calls.changed, NULL);

  /* Not an address: no sender, nothing started. */
  CastStreamSender* refused = vorlacast_caststream_sender_create(
      "not an address", 14, "sender-0", 8, kReceiverId, strlen(kReceiverId), 1920, 1080, 8000000,
      30, 1, &calls, on_send, on_negotiated, on_error, on_picture_lost);
  CHECK(refused == NULL);

  CastStreamSender* sender = vorlacast_caststream_sender_create(
      "127.0.0.1", 9, "sender-0", 8, kReceiverId, strlen(kReceiverId), 1920, 1080, 8000000, 30, 1,
      &calls, on_send, on_negotiated, on_error, on_picture_lost);
  CHECK(sender != NULL);
  if (sender == NULL) return 1;

  CHECK(vorlacast_caststream_sender_needs_keyframe(sender) == 1);
  CHECK(vorlacast_caststream_sender_bandwidth(sender) == 2000000);
  const uint8_t frame[4] = {0, 0, 0, 1};
  CHECK(vorlacast_caststream_sender_enqueue_frame(sender, frame, sizeof frame, 1, 1000) == -1);

  vorlacast_caststream_sender_negotiate(sender);
  CHECK(wait_count(&calls, &calls.sent, 1));
  pthread_mutex_lock(&calls.mutex);
  const long seq = offer_sequence_number(calls.offer);
  pthread_mutex_unlock(&calls.mutex);
  CHECK(seq > 0);

  /* The receiver refuses the OFFER: without a refusal callback of its own,
   * this caller hears of it through the error callback. */
  char answer[128];
  const int answer_len = snprintf(answer, sizeof answer,
                                  "{\"type\":\"ANSWER\",\"seqNum\":%ld,\"result\":\"error\"}", seq);
  vorlacast_caststream_sender_on_message(sender, kReceiverId, strlen(kReceiverId), kWebrtc,
                                         strlen(kWebrtc), answer, (size_t)answer_len);
  CHECK(wait_count(&calls, &calls.errors, 1));
  pthread_mutex_lock(&calls.mutex);
  CHECK(calls.negotiated == 0);
  CHECK(strstr(calls.last_error, "ANSWER") != NULL);
  pthread_mutex_unlock(&calls.mutex);
  CHECK(vorlacast_caststream_sender_enqueue_frame(sender, frame, sizeof frame, 1, 2000) == -1);

  vorlacast_caststream_sender_destroy(sender);
  vorlacast_caststream_sender_destroy(NULL);

  /* A sender may be created again once the first is gone. */
  CastStreamSender* again = vorlacast_caststream_sender_create(
      "::1", 3, "sender-0", 8, kReceiverId, strlen(kReceiverId), 1280, 720, 4000000, 30, 1, &calls,
      on_send, on_negotiated, on_error, on_picture_lost);
  CHECK(again != NULL);
  vorlacast_caststream_sender_destroy(again);

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("flat interface C caller: every check held\n");
  return 0;
}
