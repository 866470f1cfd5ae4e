// Writes manifest.ttl and one .ttl per plugin from the port tables into the bundle directory.
#include "ports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace vtlv2;

namespace {

// A decimal literal that reads back as the same float (Turtle needs the point).
std::string decimal(float v) {
    // Tries six to nine significant digits and keeps the shortest text that strtof reads back as
    // the same float. 0.1f passes at six digits as "0.1"; nine are enough for every finite IEEE
    // float, so the loop ends with a usable string.
    char buf[64];
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, double(v));
        if (std::strtof(buf, nullptr) == v)
            break;
    }
    std::string s(buf);
    // "%g" writes 30.0f as "30", which Turtle would read as an integer, so ".0" is added. Text
    // with an exponent, such as "1e-05", is already a Turtle double and stays as it is.
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s;
}

// The names use the units: prefix from kPrefixes. Null stands for no unit, and controlPort then
// leaves the units:unit statement out.
const char* unitUri(Unit u) {
    switch (u) {
    case Unit::Db:
        return "units:db";
    case Unit::Ms:
        return "units:ms";
    case Unit::Hz:
        return "units:hz";
    case Unit::Frame:
        return "units:frame";
    case Unit::Semitone:
        return "units:semitone12TET";
    case Unit::Percent:
        return "units:pc";
    case Unit::None:
        break;
    }
    return nullptr;
}

// Escapes quotes and backslashes, so a"b becomes "a\"b". Line breaks pass through, and a short
// Turtle string cannot hold them, so names and labels must stay on one line.
std::string quoted(const char* s) {
    std::string out = "\"";
    for (; *s; ++s) {
        if (*s == '"' || *s == '\\')
            out += '\\';
        out += *s;
    }
    return out + "\"";
}

const char* kPrefixes = "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                        "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                        "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
                        "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                        "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                        "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                        "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
                        "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
                        "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n\n";

// Builds the inside of one port node; pluginTtl adds the brackets. Every statement must end in "
// ;\n", because the cut at the end relies on it.
std::string controlPort(uint32_t index, const ControlPort& c) {
    std::string s = "\t\ta lv2:";
    s += (c.flags & kIsOutput) ? "OutputPort" : "InputPort";
    s += " , lv2:ControlPort ;\n";
    s += "\t\tlv2:index " + std::to_string(index) + " ;\n";
    s += "\t\tlv2:symbol " + quoted(c.symbol) + " ;\n";
    s += "\t\tlv2:name " + quoted(c.name) + " ;\n";
    s += "\t\tlv2:default " + decimal(c.defaultValue) + " ;\n";
    s += "\t\tlv2:minimum " + decimal(c.minimum) + " ;\n";
    s += "\t\tlv2:maximum " + decimal(c.maximum) + " ;\n";
    if (const char* u = unitUri(c.unit))
        s += std::string("\t\tunits:unit ") + u + " ;\n";
    std::string props;
    // Collects the properties into one comma-separated list, so two flags give "lv2:toggled ,
    // lv2:integer" in a single statement and no flags give no statement.
    auto prop = [&](const char* p) { props += (props.empty() ? "" : " , ") + std::string(p); };
    if (c.flags & kIsToggle)
        prop("lv2:toggled");
    if (c.flags & kIsInteger)
        prop("lv2:integer");
    if (c.flags & kIsEnumeration)
        prop("lv2:enumeration");
    if (c.flags & kIsLogarithmic)
        prop("pprops:logarithmic");
    if (c.flags & kIsLatency)
        prop("lv2:reportsLatency");
    if (!props.empty())
        s += "\t\tlv2:portProperty " + props + " ;\n";
    if (c.flags & kIsLatency)
        s += "\t\tlv2:designation lv2:latency ;\n";
    if (c.flags & kIsEnable)
        s += "\t\tlv2:designation lv2:enabled ;\n";
    for (std::size_t i = 0; i < c.scalePoints.count; ++i) {
        const ScalePoint& p = c.scalePoints.points[i];
        s += "\t\tlv2:scalePoint [ rdfs:label " + quoted(p.label) + " ; rdf:value " +
             decimal(p.value) + " ] ;\n";
    }
    // A new statement added above must end in exactly these three characters (space, semicolon,
    // newline), or the cut removes part of its text.
    s.resize(s.size() - 3); // the last " ;\n" becomes "\n"
    s += "\n";
    return s;
}

// Unlike controlPort, this leaves the last statement without a semicolon, so the optional
// side-chain property brings its own separator in front.
std::string audioPort(uint32_t index, bool output, const char* symbol, const char* name,
                      bool sideChain) {
    std::string s = "\t\ta lv2:";
    s += output ? "OutputPort" : "InputPort";
    s += " , lv2:AudioPort ;\n";
    s += "\t\tlv2:index " + std::to_string(index) + " ;\n";
    s += "\t\tlv2:symbol " + quoted(symbol) + " ;\n";
    s += "\t\tlv2:name " + quoted(name);
    if (sideChain)
        s += " ;\n\t\tlv2:portProperty lv2:isSideChain";
    return s + "\n";
}

std::string pluginTtl(const PluginInfo& p) {
    std::string s = kPrefixes;
    s += "<";
    s += kUriPrefix;
    s += p.id;
    s += ">\n";
    s += std::string("\ta lv2:Plugin , lv2:") + p.lv2Class + " ;\n";
    s += "\tdoap:name " + quoted(p.name) + " ;\n";
    std::string optional;
    auto feature = [&](const char* f) {
        optional += (optional.empty() ? "" : " , ") + std::string(f);
    };
    if (p.hardRealTime)
        feature("lv2:hardRTCapable");
    if (p.state)
        feature("urid:map"); // the state's key and type
    if (p.worker)
        feature("work:schedule");
    if (!optional.empty())
        s += "\tlv2:optionalFeature " + optional + " ;\n";
    std::string extensions;
    if (p.state)
        extensions = "state:interface";
    if (p.worker)
        extensions += std::string(extensions.empty() ? "" : " , ") + "work:interface";
    if (!extensions.empty())
        s += "\tlv2:extensionData " + extensions + " ;\n";
    s += "\tlv2:port [\n";
    std::string ports;
    // Closes the previous port before opening the next: two ports give "[ first ] , [ second ] .",
    // with the outermost brackets written before and after the joined list.
    auto add = [&](const std::string& port) {
        if (!ports.empty())
            ports += "\t] , [\n";
        ports += port;
    };
    // A control's port index is its position in the controls table; audio indices come from
    // audioIn, audioOut and sideChainIn.
    for (uint32_t i = 0; i < p.controlCount; ++i)
        add(controlPort(i, p.controls[i]));
    // One channel gives the symbols in and out, two give in_l, in_r, out_l and out_r. The suffix
    // arrays have two entries, so a plugin has one or two channels here.
    const bool stereo = p.channels == 2;
    static const char* kSuffix[2] = {"_l", "_r"};
    static const char* kSide[2] = {" left", " right"};
    for (int c = 0; c < p.channels; ++c)
        add(audioPort(audioIn(p, c), false,
                      (std::string("in") + (stereo ? kSuffix[c] : "")).c_str(),
                      (std::string("Input") + (stereo ? kSide[c] : "")).c_str(), false));
    for (int c = 0; c < p.channels; ++c)
        add(audioPort(audioOut(p, c), true,
                      (std::string("out") + (stereo ? kSuffix[c] : "")).c_str(),
                      (std::string("Output") + (stereo ? kSide[c] : "")).c_str(), false));
    if (p.sideChain)
        for (int c = 0; c < p.channels; ++c)
            add(audioPort(sideChainIn(p, c), false,
                          (std::string("sidechain") + (stereo ? kSuffix[c] : "")).c_str(),
                          (std::string("Side-chain") + (stereo ? kSide[c] : "")).c_str(), true));
    s += ports + "\t] .\n";
    return s;
}

// fclose runs even after a short write, which frees the handle, and its result counts too:
// buffered text may reach the disk, and fail, only then.
bool write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BUNDLE_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // Grows by one entry per plugin and is written last, so a run that fails on a plugin's file
    // writes no manifest. The exit code is 2 for wrong arguments and 1 for a failed write.
    std::string manifest = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
    for (const PluginInfo& p : kPlugins) {
        for (const char* part : {"<", kUriPrefix, p.id, ">\n\ta lv2:Plugin ;\n\tlv2:binary <",
                                 kBinary, "> ;\n\trdfs:seeAlso <", p.id, ".ttl> .\n\n"})
            manifest += part;
        if (!write(dir + "/" + p.id + ".ttl", pluginTtl(p))) {
            std::fprintf(stderr, "cannot write %s/%s.ttl\n", dir.c_str(), p.id);
            return 1;
        }
    }
    if (!write(dir + "/manifest.ttl", manifest)) {
        std::fprintf(stderr, "cannot write %s/manifest.ttl\n", dir.c_str());
        return 1;
    }
    return 0;
}
