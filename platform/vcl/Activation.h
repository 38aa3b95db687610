#pragma once
// A top-level whose window holds another client's window that shows its content (an embedded
// browser, with an accessible window of its own) carries this dynamic property, true. The window
// system's activations of it then reach Qt as Qt's own events: Qt's accessibility reports only the
// window system's to the accessibility bus, and a screen reader hears of one active window, the
// one that holds the content, and not of an empty one of ours beside it in an order of chance.
namespace vcl {

inline constexpr char kActivationShownByEmbedded[] = "quorvaneActivationShownByEmbedded";

}  // namespace vcl
