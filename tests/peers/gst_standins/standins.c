/* Stand-ins for the two GStreamer elements that the service's encode
 * pipelines name but that test machines lack: `vah264enc` (a VA-API H.264
 * encoder; no GPU here) and `hlssink3` (not packaged). Each is a bin around a
 * packaged element with the properties the pipelines set, so the service's
 * launch texts run unchanged. Registered at rank NONE; loaded by tests only,
 * through GST_PLUGIN_PATH and a private GST_REGISTRY.
 *
 *   vah264enc: x264enc tune=zerolatency speed-preset=ultrafast, with
 *     option-string=cabac=1 so the stream is main profile. Properties:
 *     bitrate (kbit/s, changeable while PLAYING), key-int-max, rate-control
 *     (cbr, vbr, cqp).
 *   hlssink3: hlssink2 behind an always sink pad "video". Properties:
 *     location, playlist-location, target-duration, playlist-length,
 *     max-files.
 *
 * The inner elements are made per instance, never from class_init: the
 * plugin scanner registers the classes in a process that may not have the
 * wrapped plugins loaded. */

#include <gst/gst.h>

/* GST_PLUGIN_DEFINE names PACKAGE itself. */
#define PACKAGE "vorlacast-test-standins"
#define STANDIN_VERSION "1.0"

/* ---------------------------------------------------------------- vah264enc */

typedef enum {
  STANDIN_RATE_CONTROL_CBR = 2,
  STANDIN_RATE_CONTROL_VBR = 4,
  STANDIN_RATE_CONTROL_CQP = 16,
} StandinRateControl;

static GType standin_rate_control_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {STANDIN_RATE_CONTROL_CBR, "Constant bitrate", "cbr"},
      {STANDIN_RATE_CONTROL_VBR, "Variable bitrate", "vbr"},
      {STANDIN_RATE_CONTROL_CQP, "Constant quantizer", "cqp"},
      {0, NULL, NULL},
  };
  if (g_once_init_enter(&type)) {
    GType t = g_enum_register_static("VorlacastStandinRateControl", values);
    g_once_init_leave(&type, t);
  }
  return type;
}

/* x264enc's "pass" values for each rate control. */
static gint x264_pass_for(gint rate_control) {
  switch (rate_control) {
    case STANDIN_RATE_CONTROL_CQP:
      return 4; /* quant */
    case STANDIN_RATE_CONTROL_VBR:
      return 5; /* qual */
    default:
      return 0; /* cbr */
  }
}

typedef struct {
  GstBin parent;
  GstElement *x264;
  gint rate_control;
} StandinH264Enc;

typedef struct {
  GstBinClass parent_class;
} StandinH264EncClass;

enum { ENC_PROP_0, ENC_PROP_BITRATE, ENC_PROP_KEY_INT_MAX, ENC_PROP_RATE_CONTROL };

G_DEFINE_TYPE(StandinH264Enc, standin_h264enc, GST_TYPE_BIN)

static GstStaticPadTemplate enc_sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
static GstStaticPadTemplate enc_src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-h264"));

static void add_ghost_pad(GstElement *bin, GstElement *inner, const gchar *inner_pad_name, const gchar *name,
                          GstStaticPadTemplate *templ) {
  GstPad *target = gst_element_get_static_pad(inner, inner_pad_name);
  GstPadTemplate *pad_templ = gst_static_pad_template_get(templ);
  GstPad *ghost = gst_ghost_pad_new_from_template(name, target, pad_templ);
  gst_object_unref(pad_templ);
  gst_object_unref(target);
  gst_element_add_pad(bin, ghost);
}

static void standin_h264enc_init(StandinH264Enc *self) {
  self->rate_control = STANDIN_RATE_CONTROL_CBR;
  self->x264 = gst_element_factory_make("x264enc", "x264");
  if (self->x264 == NULL) {
    g_warning("vah264enc stand-in: x264enc is not available");
    return;
  }
  gst_util_set_object_arg(G_OBJECT(self->x264), "tune", "zerolatency");
  gst_util_set_object_arg(G_OBJECT(self->x264), "speed-preset", "ultrafast");
  g_object_set(self->x264, "option-string", "cabac=1", "pass", x264_pass_for(self->rate_control), NULL);
  gst_bin_add(GST_BIN(self), self->x264);
  add_ghost_pad(GST_ELEMENT(self), self->x264, "sink", "sink", &enc_sink_template);
  add_ghost_pad(GST_ELEMENT(self), self->x264, "src", "src", &enc_src_template);
}

static void standin_h264enc_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) {
  StandinH264Enc *self = (StandinH264Enc *)object;
  switch (prop_id) {
    case ENC_PROP_BITRATE:
      if (self->x264) g_object_set(self->x264, "bitrate", g_value_get_uint(value), NULL);
      break;
    case ENC_PROP_KEY_INT_MAX:
      if (self->x264) g_object_set(self->x264, "key-int-max", g_value_get_uint(value), NULL);
      break;
    case ENC_PROP_RATE_CONTROL:
      self->rate_control = g_value_get_enum(value);
      if (self->x264) g_object_set(self->x264, "pass", x264_pass_for(self->rate_control), NULL);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
  }
}

static void standin_h264enc_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
  StandinH264Enc *self = (StandinH264Enc *)object;
  guint u = 0;
  switch (prop_id) {
    case ENC_PROP_BITRATE:
      if (self->x264) g_object_get(self->x264, "bitrate", &u, NULL);
      g_value_set_uint(value, u);
      break;
    case ENC_PROP_KEY_INT_MAX:
      if (self->x264) g_object_get(self->x264, "key-int-max", &u, NULL);
      g_value_set_uint(value, u);
      break;
    case ENC_PROP_RATE_CONTROL:
      g_value_set_enum(value, self->rate_control);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
  }
}

static void standin_h264enc_class_init(StandinH264EncClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  object_class->set_property = standin_h264enc_set_property;
  object_class->get_property = standin_h264enc_get_property;
  g_object_class_install_property(
      object_class, ENC_PROP_BITRATE,
      g_param_spec_uint("bitrate", "Bitrate", "Target bit rate in kbit/s", 1, 2048000, 2048,
                        G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
  g_object_class_install_property(
      object_class, ENC_PROP_KEY_INT_MAX,
      g_param_spec_uint("key-int-max", "Key frame interval", "Most frames between two key frames (0: automatic)", 0,
                        G_MAXINT, 0, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property(
      object_class, ENC_PROP_RATE_CONTROL,
      g_param_spec_enum("rate-control", "Rate control", "Rate control mode", standin_rate_control_get_type(),
                        STANDIN_RATE_CONTROL_CBR, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  gst_element_class_add_static_pad_template(element_class, &enc_sink_template);
  gst_element_class_add_static_pad_template(element_class, &enc_src_template);
  gst_element_class_set_static_metadata(element_class, "H.264 encoder stand-in", "Codec/Encoder/Video",
                                        "Test stand-in for a VA-API H.264 encoder, wrapping x264enc",
                                        "vorlacastd tests");
}

/* ----------------------------------------------------------------- hlssink3 */

typedef struct {
  GstBin parent;
  GstElement *hlssink2;
} StandinHlsSink;

typedef struct {
  GstBinClass parent_class;
} StandinHlsSinkClass;

enum {
  HLS_PROP_0,
  HLS_PROP_LOCATION,
  HLS_PROP_PLAYLIST_LOCATION,
  HLS_PROP_TARGET_DURATION,
  HLS_PROP_PLAYLIST_LENGTH,
  HLS_PROP_MAX_FILES,
};

/* The wrapped element's property of each of ours, by id. */
static const gchar *const hls_inner_property[] = {
    NULL, "location", "playlist-location", "target-duration", "playlist-length", "max-files",
};

G_DEFINE_TYPE(StandinHlsSink, standin_hlssink, GST_TYPE_BIN)

static GstStaticPadTemplate hls_video_template =
    GST_STATIC_PAD_TEMPLATE("video", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void standin_hlssink_init(StandinHlsSink *self) {
  self->hlssink2 = gst_element_factory_make("hlssink2", "hlssink2");
  if (self->hlssink2 == NULL) {
    g_warning("hlssink3 stand-in: hlssink2 is not available");
    return;
  }
  gst_bin_add(GST_BIN(self), self->hlssink2);
  GstPad *target = gst_element_request_pad_simple(self->hlssink2, "video");
  GstPadTemplate *templ = gst_static_pad_template_get(&hls_video_template);
  GstPad *ghost = gst_ghost_pad_new_from_template("video", target, templ);
  gst_object_unref(templ);
  gst_object_unref(target);
  gst_element_add_pad(GST_ELEMENT(self), ghost);
}

static void standin_hlssink_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) {
  StandinHlsSink *self = (StandinHlsSink *)object;
  if (prop_id == 0 || prop_id >= G_N_ELEMENTS(hls_inner_property)) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    return;
  }
  if (self->hlssink2) g_object_set_property(G_OBJECT(self->hlssink2), hls_inner_property[prop_id], value);
}

static void standin_hlssink_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
  StandinHlsSink *self = (StandinHlsSink *)object;
  if (prop_id == 0 || prop_id >= G_N_ELEMENTS(hls_inner_property)) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    return;
  }
  if (self->hlssink2) g_object_get_property(G_OBJECT(self->hlssink2), hls_inner_property[prop_id], value);
}

static void standin_hlssink_class_init(StandinHlsSinkClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  const GParamFlags flags = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
  object_class->set_property = standin_hlssink_set_property;
  object_class->get_property = standin_hlssink_get_property;
  g_object_class_install_property(
      object_class, HLS_PROP_LOCATION,
      g_param_spec_string("location", "Segment location", "Segment file pattern (printf style)", "segment%05d.ts",
                          flags));
  g_object_class_install_property(
      object_class, HLS_PROP_PLAYLIST_LOCATION,
      g_param_spec_string("playlist-location", "Playlist location", "Playlist file", "playlist.m3u8", flags));
  g_object_class_install_property(
      object_class, HLS_PROP_TARGET_DURATION,
      g_param_spec_uint("target-duration", "Target duration", "Seconds per segment", 0, G_MAXUINT, 15, flags));
  g_object_class_install_property(
      object_class, HLS_PROP_PLAYLIST_LENGTH,
      g_param_spec_uint("playlist-length", "Playlist length", "Segments listed in the playlist", 0, G_MAXUINT, 5,
                        flags));
  g_object_class_install_property(
      object_class, HLS_PROP_MAX_FILES,
      g_param_spec_uint("max-files", "Max files", "Segment files kept on disk", 0, G_MAXUINT, 10, flags));
  gst_element_class_add_static_pad_template(element_class, &hls_video_template);
  gst_element_class_set_static_metadata(element_class, "HLS sink stand-in", "Sink/Muxer",
                                        "Test stand-in for an HLS sink, wrapping hlssink2", "vorlacastd tests");
}

/* ------------------------------------------------------------------- plugin */

static gboolean plugin_init(GstPlugin *plugin) {
  return gst_element_register(plugin, "vah264enc", GST_RANK_NONE, standin_h264enc_get_type()) &&
         gst_element_register(plugin, "hlssink3", GST_RANK_NONE, standin_hlssink_get_type());
}

/* The descriptor leaves its reserved padding to zero initialisation. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vorlacaststandins,
                  "Test stand-ins for vah264enc and hlssink3", plugin_init, STANDIN_VERSION, "unknown",
                  PACKAGE, "https://localhost/vorlacastd-tests")
#pragma GCC diagnostic pop
