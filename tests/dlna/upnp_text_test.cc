// The texts of the UPnP control point: escaping, the SOAP envelope, reading
// a device description and reading an action's answer.
#include <pthread.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/dlna/session.h"

namespace core::dlna {
namespace {

TEST(UpnpText, XmlEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"&amp;", "&amp;amp;"},
      {"http://10.0.0.1:4000/0123456789abcdef0123456789abcdef/playlist.m3u8",
       "http://10.0.0.1:4000/0123456789abcdef0123456789abcdef/playlist.m3u8"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\xba", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\xba"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

TEST(UpnpText, SoapEnvelope) {
  EXPECT_EQ(soap_envelope(kAvTransportServiceType, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:Play xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
            "<InstanceID>0</InstanceID><Speed>1</Speed></u:Play></s:Body></s:Envelope>");
}

std::string description(const std::string& url_base, const std::string& services, const std::string& embedded = "") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + url_base +
         "<device><friendlyName>TV</friendlyName><serviceList>" + services + "</serviceList>" + embedded +
         "</device></root>";
}

std::string service(const std::string& type, const std::string& control, const std::string& id = "urn:x:AVT") {
  return "<service><serviceType>" + type + "</serviceType><serviceId>" + id + "</serviceId><controlURL>" + control +
         "</controlURL></service>";
}

TEST(UpnpText, AvTransportFromDescription) {
  const std::string avt = kAvTransportServiceType;
  const std::string rc = "urn:schemas-upnp-org:service:RenderingControl:1";
  const std::string desc_url = "http://10.0.0.2:49494/dev/description.xml";
  struct Case {
    const char* what;
    std::string xml;
    std::string expected;  // control URL, or the error's outermost text
    bool ok;
  };
  const Case cases[] = {
      {"URLBase and an absolute path",
       description("<URLBase>http://10.0.0.2:49494/</URLBase>", service(rc, "/rc") + service(avt, "/upnp/control/rendertransport1")),
       "http://10.0.0.2:49494/upnp/control/rendertransport1", true},
      {"relative to the description URL", description("", service(avt, "ctl/avt")),
       "http://10.0.0.2:49494/dev/ctl/avt", true},
      {"relative to URLBase", description("<URLBase>http://10.0.0.2:5000/base/</URLBase>", service(avt, "avt")),
       "http://10.0.0.2:5000/base/avt", true},
      {"absolute on the same host and another port", description("", service(avt, "http://10.0.0.2:6000/avt")),
       "http://10.0.0.2:6000/avt", true},
      {"surrounding blanks", description("", service(avt, "\n  /avt  \n")), "http://10.0.0.2:49494/avt", true},
      {"in an embedded device",
       description("", service(rc, "/rc"),
                   "<deviceList><device><serviceList>" + service(avt, "/inner") + "</serviceList></device></deviceList>"),
       "http://10.0.0.2:49494/inner", true},
      {"the root device's own service first",
       description("", service(avt, "/outer"),
                   "<deviceList><device><serviceList>" + service(avt, "/inner") + "</serviceList></device></deviceList>"),
       "http://10.0.0.2:49494/outer", true},
      {"depth first: inside the first embedded device before the second one",
       description("", service(rc, "/rc"),
                   "<deviceList><device><deviceList><device><serviceList>" + service(avt, "/first-inner") +
                       "</serviceList></device></deviceList></device><device><serviceList>" +
                       service(avt, "/second") + "</serviceList></device></deviceList>"),
       "http://10.0.0.2:49494/first-inner", true},
      {"the first of two", description("", service(avt, "/first") + service(avt, "/second")),
       "http://10.0.0.2:49494/first", true},
      {"prefixed elements",
       "<d:root xmlns:d=\"urn:schemas-upnp-org:device-1-0\"><d:device><d:serviceList><d:service><d:serviceType>" + avt +
           "</d:serviceType><d:controlURL>/p</d:controlURL></d:service></d:serviceList></d:device></d:root>",
       "http://10.0.0.2:49494/p", true},
      {"only version 2", description("", service("urn:schemas-upnp-org:service:AVTransport:2", "/avt")),
       "TV \"x\" has no AVTransport service", false},
      {"no services", description("", ""), "TV \"x\" has no AVTransport service", false},
      {"a near miss in case", description("", service("urn:schemas-upnp-org:service:avtransport:1", "/avt")),
       "TV \"x\" has no AVTransport service", false},
      {"control URL on another host", description("", service(avt, "http://10.0.0.3:49494/avt")),
       "the AVTransport control URL \"http://10.0.0.3:49494/avt\" is not on the renderer's host 10.0.0.2", false},
      {"URLBase on another host", description("<URLBase>http://evil.example/</URLBase>", service(avt, "/avt")),
       "the AVTransport control URL \"http://evil.example/avt\" is not on the renderer's host 10.0.0.2", false},
      {"control URL that is not http", description("", service(avt, "https://10.0.0.2/avt")),
       "the AVTransport control URL \"https://10.0.0.2/avt\" is not an http:// URL", false},
      {"not XML", "<root><device>", "device description is not well-formed XML: Start-end tags mismatch", false},
      {"wrong root", "<html/>", "device description has no root element", false},
  };
  for (const auto& c : cases) {
    auto r = parse_av_transport(c.xml, desc_url, "TV \"x\"");
    if (c.ok) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().long_form();
      EXPECT_EQ(r->control_url, c.expected) << c.what;
      EXPECT_EQ(r->description_url, desc_url);
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().outermost(), c.expected) << c.what;
    }
  }
  auto ids = parse_av_transport(description("", service(avt, "/a", " urn:upnp-org:serviceId:AVTransport ")), desc_url, "TV");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->service_id, "urn:upnp-org:serviceId:AVTransport");
}

// A description whose device holds `levels` embedded devices, each inside
// the one before, with `innermost` as the service list of the deepest.
std::string nested_description(size_t levels, const std::string& innermost) {
  std::string xml = "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>";
  xml.reserve(levels * 40 + 512);
  for (size_t i = 0; i < levels; ++i) xml += "<deviceList><device>";
  xml += "<serviceList>" + innermost + "</serviceList>";
  for (size_t i = 0; i < levels; ++i) xml += "</device></deviceList>";
  return xml + "</device></root>";
}

// Runs `body` on a thread with a stack of `stack_bytes` (smaller than the
// blocking pool's, so a walk whose depth follows the document shows).
void on_small_stack(size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A renderer chooses how deeply its devices nest: 24,000 levels (about 1 MB,
// under the fetch cap) once ended the process on the blocking pool's 2 MiB
// stack. No depth may, on a stack far smaller than that.
TEST(UpnpText, DeeplyNestedDescriptions) {
  const std::string avt = kAvTransportServiceType;
  const std::string desc_url = "http://10.0.0.2:49494/description.xml";
  struct Case {
    size_t levels;
    std::string innermost;
    std::string expected;  // control URL, or the error's outermost text
  };
  const Case cases[] = {
      {24000, "", "Deep TV has no AVTransport service"},
      {24000, service(avt, "/deepest"), "http://10.0.0.2:49494/deepest"},
      {250000, service(avt, "/deeper"), "http://10.0.0.2:49494/deeper"},
  };
  for (const auto& c : cases) {
    const std::string xml = nested_description(c.levels, c.innermost);
    base::Result<AvTransportService> r = base::fail("not run");
    on_small_stack(256 * 1024, [&] { r = parse_av_transport(xml, desc_url, "Deep TV"); });
    if (r) {
      EXPECT_EQ(r->control_url, c.expected) << c.levels;
    } else {
      EXPECT_EQ(r.error().outermost(), c.expected) << c.levels;
    }
  }
}

TEST(UpnpText, SoapAnswers) {
  const std::string env = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
  const std::string end = "</s:Body></s:Envelope>";
  auto fault = [&](const std::string& inner) { return env + "<s:Fault>" + inner + "</s:Fault>" + end; };
  const std::string upnp_fault =
      fault("<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
            "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>701</errorCode><errorDescription>Transition not "
            "available</errorDescription></UPnPError></detail>");
  struct Case {
    const char* what;
    long status;
    std::string body;
    UpnpArguments args;  // when error is empty
    std::string error;
  };
  const Case cases[] = {
      {"arguments", 200,
       env + "<u:GetTransportInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
             "<CurrentTransportState>PLAYING</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>"
             "<CurrentSpeed>1</CurrentSpeed></u:GetTransportInfoResponse>" + end,
       {{"CurrentTransportState", "PLAYING"}, {"CurrentTransportStatus", "OK"}, {"CurrentSpeed", "1"}}, ""},
      {"other prefixes, entities, repeated names", 200,
       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
       "<m:GetTransportInfoResponse xmlns:m=\"x\"><m:CurrentTransportState>A&amp;B</m:CurrentTransportState>"
       "<CurrentTransportState>second</CurrentTransportState><Empty/></m:GetTransportInfoResponse>"
       "</SOAP-ENV:Body></SOAP-ENV:Envelope>",
       {{"CurrentTransportState", "A&B"}, {"Empty", ""}}, ""},
      {"UPnP fault", 500, upnp_fault, {}, "renderer answered with UPnP error 701 (Transition not available)"},
      {"UPnP fault with status 200", 200, upnp_fault, {}, "renderer answered with UPnP error 701 (Transition not available)"},
      {"fault without UPnPError", 500, fault("<faultcode>s:Server</faultcode><faultstring>Broken</faultstring>"), {},
       "renderer answered with a SOAP fault (Broken)"},
      {"bare fault", 500, fault(""), {}, "renderer answered with a SOAP fault"},
      {"HTTP error without a fault", 404, "not found", {}, "renderer answered with HTTP status 404"},
      {"redirect", 307, "", {}, "renderer answered with HTTP status 307"},
      {"not XML", 200, "PLAYING", {}, "renderer's answer to GetTransportInfo is not a GetTransportInfoResponse"},
      {"another action's response", 200, env + "<u:StopResponse xmlns:u=\"x\"/>" + end, {},
       "renderer's answer to GetTransportInfo is not a GetTransportInfoResponse"},
      {"no envelope", 200, "<u:GetTransportInfoResponse xmlns:u=\"x\"/>", {},
       "renderer's answer to GetTransportInfo is not a GetTransportInfoResponse"},
      {"long peer text is cut", 500,
       fault("<detail><UPnPError><errorCode>1</errorCode><errorDescription>" + std::string(5000, 'x') +
             "</errorDescription></UPnPError></detail>"),
       {}, "renderer answered with UPnP error 1 (" + std::string(200, 'x') + "\u2026 (5000 bytes))"},
  };
  for (const auto& c : cases) {
    auto r = parse_soap_answer(c.status, c.body, "GetTransportInfo");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().long_form();
      EXPECT_EQ(*r, c.args) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error}) << c.what;
    }
  }
}

}  // namespace
}  // namespace core::dlna
