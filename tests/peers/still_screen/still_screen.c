/* A screen that stands still: a PipeWire Video/Source node that behaves like
 * a compositor's screen cast. A desktop sends a new buffer only when the
 * picture changes; while nothing on screen moves, its stream is silent for
 * as long as that lasts. This node does the same:
 *
 *   - it drives its own graph (a DRIVER stream) from a timer of about 30 Hz;
 *   - on a tick it queues a frame only while its picture is moving, plus the
 *     current picture once each time streaming starts;
 *   - when no buffer is free (pw_stream_dequeue_buffer gives none) it skips
 *     that tick instead of waiting, as a compositor does.
 *
 * Format: BGRx 1280x720 at 30/1, the format of the test desktop's default
 * producer (videotestsrc ! pipewiresink).
 *
 *   still-screen [--name NODE_NAME] [--moving] [--hold]
 *
 *   --name    node.name of the node (default "fake-screen")
 *   --moving  start with a moving picture (default: still)
 *   --hold    do not send the first picture when streaming starts: the
 *             stream stays without any buffer until the first "move"
 *
 * Control: one command per line on standard input, each answered by one
 * line on standard output once it is in force (no frame is queued for the
 * old state after the answer):
 *
 *   move    -> MOVING sent=<frames queued so far> skipped=<ticks without a buffer>
 *   still   -> STILL sent=... skipped=...
 *   frames  -> FRAMES sent=... skipped=...
 *
 * It also prints "STATE <state>" on every stream state change. The end of
 * standard input, SIGTERM or SIGINT end it ("ENDED sent=... skipped=...").
 * Built against libpipewire-0.3 only. */

#include <errno.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#define SCREEN_WIDTH 1280
#define SCREEN_HEIGHT 720
#define SCREEN_BYTES_PER_PIXEL 4
#define SCREEN_STRIDE (SCREEN_WIDTH * SCREEN_BYTES_PER_PIXEL)
#define SCREEN_FPS 30
#define COMMAND_LINE_MAX 256

struct screen {
  struct pw_main_loop *loop;
  struct pw_stream *stream;
  struct spa_hook stream_listener;
  struct spa_source *tick;
  struct spa_source *input;

  bool streaming;
  bool moving;
  bool hold;           /* the first picture is not sent until the first move */
  bool first_pending;  /* the current picture is due once (streaming began) */
  bool triggered;      /* a graph cycle was started by the last tick */
  uint64_t phase;      /* how far the picture has moved */
  uint64_t sent;
  uint64_t skipped;

  char line[COMMAND_LINE_MAX];
  size_t line_len;
  bool line_too_long;
};

static bool frame_due(const struct screen *s) { return s->streaming && (s->moving || s->first_pending); }

/* The picture at `phase`: a fixed gradient with a bar and a block whose
 * place and shade follow the phase. Equal phases give equal pictures. */
static void draw(uint8_t *pixels, uint32_t stride, uint64_t phase) {
  const uint32_t bar_x = (uint32_t)((phase * 16) % SCREEN_WIDTH);
  const uint32_t block_y = (uint32_t)((phase * 4) % (SCREEN_HEIGHT - 64));
  const uint8_t shade = (uint8_t)(phase * 7);
  for (uint32_t y = 0; y < SCREEN_HEIGHT; y++) {
    uint8_t *row = pixels + (size_t)y * stride;
    for (uint32_t x = 0; x < SCREEN_WIDTH; x++) {
      uint8_t *p = row + (size_t)x * SCREEN_BYTES_PER_PIXEL;
      p[0] = (uint8_t)(x * 255 / SCREEN_WIDTH);  /* B */
      p[1] = (uint8_t)(y * 255 / SCREEN_HEIGHT); /* G */
      p[2] = 96;                                 /* R */
      p[3] = 255;
    }
    if (y >= block_y && y < block_y + 64) {
      for (uint32_t x = 64; x < 192; x++) memset(row + (size_t)x * SCREEN_BYTES_PER_PIXEL, shade, 3);
    }
    for (uint32_t x = bar_x; x < bar_x + 32 && x < SCREEN_WIDTH; x++) {
      memset(row + (size_t)x * SCREEN_BYTES_PER_PIXEL, 255, 3);
    }
  }
}

static void on_process(void *data) {
  struct screen *s = data;
  /* Only a cycle this node started carries a frame, and only while one is
   * still due: a command may have made the screen still in between. */
  const bool wanted = s->triggered && frame_due(s);
  s->triggered = false;
  if (!wanted) return;

  struct pw_buffer *b = pw_stream_dequeue_buffer(s->stream);
  if (b == NULL) {
    s->skipped++;
    return;
  }
  struct spa_buffer *buf = b->buffer;
  struct spa_data *d = &buf->datas[0];
  if (d->data == NULL || d->maxsize < (uint32_t)SCREEN_STRIDE * SCREEN_HEIGHT) {
    /* Not a buffer of this format: give it back empty. */
    d->chunk->offset = 0;
    d->chunk->size = 0;
    d->chunk->stride = SCREEN_STRIDE;
    pw_stream_queue_buffer(s->stream, b);
    s->skipped++;
    return;
  }
  if (s->moving) s->phase++;
  draw(d->data, SCREEN_STRIDE, s->phase);
  d->chunk->offset = 0;
  d->chunk->size = (uint32_t)SCREEN_STRIDE * SCREEN_HEIGHT;
  d->chunk->stride = SCREEN_STRIDE;
  pw_stream_queue_buffer(s->stream, b);
  s->first_pending = false;
  s->sent++;
}

static void on_tick(void *data, uint64_t expirations) {
  (void)expirations;
  struct screen *s = data;
  if (!frame_due(s)) return;
  s->triggered = true;
  pw_stream_trigger_process(s->stream);
}

static void on_state_changed(void *data, enum pw_stream_state old, enum pw_stream_state state, const char *error) {
  (void)old;
  struct screen *s = data;
  const bool was_streaming = s->streaming;
  s->streaming = state == PW_STREAM_STATE_STREAMING;
  /* Like a compositor, the current picture goes out once when a consumer
   * starts streaming. */
  if (s->streaming && !was_streaming && !s->hold) s->first_pending = true;
  if (!s->streaming) s->triggered = false;
  printf("STATE %s%s%s\n", pw_stream_state_as_string(state), error ? " " : "", error ? error : "");
}

static void on_param_changed(void *data, uint32_t id, const struct spa_pod *param) {
  struct screen *s = data;
  if (param == NULL || id != SPA_PARAM_Format) return;
  struct spa_video_info_raw info;
  spa_zero(info);
  if (spa_format_video_raw_parse(param, &info) < 0) return;

  uint8_t params_buffer[1024];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(params_buffer, sizeof(params_buffer));
  const struct spa_pod *params[1];
  params[0] = spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int(SCREEN_STRIDE * SCREEN_HEIGHT), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(SCREEN_STRIDE),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)));
  pw_stream_update_params(s->stream, params, 1);
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .param_changed = on_param_changed,
    .process = on_process,
};

static void report(const struct screen *s, const char *what) {
  printf("%s sent=%llu skipped=%llu\n", what, (unsigned long long)s->sent, (unsigned long long)s->skipped);
}

static void run_command(struct screen *s, const char *command) {
  if (strcmp(command, "move") == 0) {
    s->moving = true;
    s->hold = false;
    report(s, "MOVING");
  } else if (strcmp(command, "still") == 0) {
    s->moving = false;
    report(s, "STILL");
  } else if (strcmp(command, "frames") == 0) {
    report(s, "FRAMES");
  } else if (command[0] != '\0') {
    printf("UNKNOWN %s\n", command);
  }
}

static void on_input(void *data, int fd, uint32_t mask) {
  struct screen *s = data;
  char chunk[512];
  ssize_t n = 0;
  if (mask & SPA_IO_IN) {
    n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  }
  if (n <= 0) {
    pw_main_loop_quit(s->loop);
    return;
  }
  for (ssize_t i = 0; i < n; i++) {
    const char c = chunk[i];
    if (c == '\n') {
      s->line[s->line_len] = '\0';
      if (s->line_len > 0 && s->line[s->line_len - 1] == '\r') s->line[s->line_len - 1] = '\0';
      if (!s->line_too_long) run_command(s, s->line);
      s->line_len = 0;
      s->line_too_long = false;
    } else if (s->line_len + 1 < sizeof(s->line)) {
      s->line[s->line_len++] = c;
    } else {
      s->line_too_long = true;
    }
  }
}

static void on_signal(void *data, int signal_number) {
  (void)signal_number;
  struct screen *s = data;
  pw_main_loop_quit(s->loop);
}

static int usage(const char *program) {
  fprintf(stderr, "usage: %s [--name NODE_NAME] [--moving] [--hold]\n", program);
  return 2;
}

int main(int argc, char *argv[]) {
  const char *node_name = "fake-screen";
  struct screen s;
  spa_zero(s);
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
      node_name = argv[++i];
    } else if (strcmp(argv[i], "--moving") == 0) {
      s.moving = true;
    } else if (strcmp(argv[i], "--hold") == 0) {
      s.hold = true;
    } else {
      return usage(argv[0]);
    }
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);

  pw_init(&argc, &argv);
  s.loop = pw_main_loop_new(NULL);
  if (s.loop == NULL) {
    fprintf(stderr, "still-screen: no main loop\n");
    return 1;
  }
  struct pw_loop *loop = pw_main_loop_get_loop(s.loop);
  pw_loop_add_signal(loop, SIGINT, on_signal, &s);
  pw_loop_add_signal(loop, SIGTERM, on_signal, &s);
  s.input = pw_loop_add_io(loop, STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false, on_input, &s);

  s.stream = pw_stream_new_simple(loop, "still-screen",
                                  pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, node_name,
                                                    PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                    PW_KEY_MEDIA_ROLE, "Screen", NULL),
                                  &stream_events, &s);
  if (s.stream == NULL) {
    fprintf(stderr, "still-screen: cannot make the stream: %s\n", strerror(errno));
    pw_main_loop_destroy(s.loop);
    return 1;
  }

  uint8_t format_buffer[1024];
  struct spa_pod_builder b = SPA_POD_BUILDER_INIT(format_buffer, sizeof(format_buffer));
  struct spa_video_info_raw info;
  spa_zero(info);
  info.format = SPA_VIDEO_FORMAT_BGRx;
  info.size = SPA_RECTANGLE(SCREEN_WIDTH, SCREEN_HEIGHT);
  info.framerate = SPA_FRACTION(SCREEN_FPS, 1);
  const struct spa_pod *params[1];
  params[0] = spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &info);

  const int connected = pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                          PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
  if (connected < 0) {
    fprintf(stderr, "still-screen: cannot connect the stream: %s\n", spa_strerror(connected));
    pw_stream_destroy(s.stream);
    pw_main_loop_destroy(s.loop);
    return 1;
  }

  s.tick = pw_loop_add_timer(loop, on_tick, &s);
  struct timespec period = {0, 1000000000L / SCREEN_FPS};
  pw_loop_update_timer(loop, s.tick, &period, &period, false);

  pw_main_loop_run(s.loop);

  report(&s, "ENDED");
  pw_stream_destroy(s.stream);
  pw_main_loop_destroy(s.loop);
  pw_deinit();
  return 0;
}
