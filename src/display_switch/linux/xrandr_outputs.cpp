/*
 * Lists the outputs that are connected and driven by a CRTC, with size, primary flag and raw EDID
 * bytes. Each call opens its own X connection, walks the server's current resources and frees what
 * it fetched before closing. output_edid supplies the EDID, empty when the property is missing or
 * not made of bytes.
 */
#include "display_switch/linux/xrandr_outputs.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace display_switch {

namespace {

std::vector<std::uint8_t> output_edid(Display* dpy, RROutput output) {
    // True means look up only: None comes back if the name has not been created on this server.
    Atom edid_atom = XInternAtom(dpy, RR_PROPERTY_RANDR_EDID, True);
    if (edid_atom == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::uint8_t> out;
    // The length counts 32-bit units, so 256 asks for up to 1024 bytes.
    if (XRRGetOutputProperty(dpy, output, edid_atom, 0, 256, False, False, AnyPropertyType, &type, &format, &items,
                             &after, &data) == Success &&
        data && format == 8)
        out.assign(data, data + items);
    if (data) XFree(data);
    return out;
}

}  // namespace

std::vector<XrandrOutput> list_xrandr_outputs() {
    std::vector<XrandrOutput> out;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return out;
    Window root = DefaultRootWindow(dpy);
    // The Current variant returns what the server already knows, without probing the hardware
    // again.
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    if (res) {
        RROutput primary = XRRGetOutputPrimary(dpy, root);
        for (int i = 0; i < res->noutput; ++i) {
            XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
            if (!info) continue;
            if (info->connection == RR_Connected && info->crtc) {
                XrandrOutput o;
                o.name.assign(info->name, static_cast<std::size_t>(info->nameLen));
                // If this lookup fails the output is still listed, with size 0 by 0.
                if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, info->crtc)) {
                    o.width = static_cast<int>(crtc->width);
                    o.height = static_cast<int>(crtc->height);
                    XRRFreeCrtcInfo(crtc);
                }
                o.primary = res->outputs[i] == primary;
                o.edid = output_edid(dpy, res->outputs[i]);
                out.push_back(std::move(o));
            }
            XRRFreeOutputInfo(info);
        }
        XRRFreeScreenResources(res);
    }
    XCloseDisplay(dpy);
    return out;
}

}  // namespace display_switch
