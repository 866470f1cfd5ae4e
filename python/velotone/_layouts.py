"""Speaker layouts by name, as channel masks (channel k of a buffer is the k-th set bit)."""

LAYOUTS = {
    "mono": 0x4, "stereo": 0x3, "2.1": 0xB, "3.0": 0x7, "3.0(back)": 0x103, "4.0": 0x107,
    "quad": 0x33, "quad(side)": 0x603, "3.1": 0xF, "5.0": 0x37, "5.0(side)": 0x607,
    "4.1": 0x10F, "5.1": 0x3F, "5.1(side)": 0x60F, "6.0": 0x707, "6.0(front)": 0x6C3,
    "hexagonal": 0x137, "6.1": 0x70F, "6.1(back)": 0x13F, "6.1(front)": 0x6CB, "7.0": 0x637,
    "7.0(front)": 0x6C7, "7.1": 0x63F, "7.1(wide)": 0xFF, "7.1(wide-side)": 0x6CF,
    "octagonal": 0x737, "hexadecagonal": 0x18003F737, "downmix": 0x60000000,
}


def default_layout(channels):
    """The first layout with that many channels, or None."""
    for mask in LAYOUTS.values():
        if bin(mask).count("1") == channels:
            return mask
    return None


def layout_mask(layout, what="layout"):
    """A layout name (any letter case) or a channel mask as the mask."""
    if isinstance(layout, str):
        mask = LAYOUTS.get(layout.lower())
        if mask is None:
            raise ValueError(f"unknown {what} {layout!r}; known: {', '.join(LAYOUTS)}")
        return mask
    if isinstance(layout, bool) or not isinstance(layout, int) or not 0 < layout < 1 << 64:
        raise ValueError(f"{what} must be a layout name or a channel mask, not {layout!r}")
    return layout
