/*
 * Assembles the class strings that the pages put into their markup, and holds the script for forms
 * that should be sent once. Button classes are joined from macros at compile time, and the macros
 * are undefined afterwards, so that including files see only the constants. The script marks the
 * form as sent rather than disabling the button, because a disabled button's name and value would
 * drop out of the post, and the handlers read fields such as skip_check and choice from them.
 */
#pragma once
// The class lists and the form script that every desktop page shares (classes of /__torvel/app.css).

#include <string_view>

#include "local/local_stack.hpp"

namespace torvel::server {

// A macro, because adjacent string literals merge at compile time while string_view constants
// can't be joined that way. It ends without a space, so whatever follows must begin with one.
#define TORVEL_BUTTON_BASE                                                                                      \
  "inline-flex shrink-0 items-center justify-center gap-2 rounded-md text-sm font-medium whitespace-nowrap "   \
  "transition-[color,background-color,border-color,opacity] outline-none focus-visible:ring-2 "                \
  "focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background "                  \
  "disabled:pointer-events-none disabled:opacity-50 aria-invalid:border-destructive "                          \
  "aria-invalid:ring-destructive/20 dark:aria-invalid:ring-destructive/40 [&_svg]:pointer-events-none "        \
  "[&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4"
// Starts with a space to keep its first class apart from the last one of the base. The other parts
// below do the same.
#define TORVEL_PRIMARY_VARIANT " bg-primary text-primary-foreground hover:bg-primary-hover"
#define TORVEL_GHOST_VARIANT " hover:bg-accent hover:text-accent-foreground dark:hover:bg-accent/50"
// The has-[>svg] class narrows the side padding when the button directly contains an icon.
#define TORVEL_DEFAULT_SIZE " h-9 px-4 py-2 has-[>svg]:px-3"
// Sets a gap of its own although the base has one. When both match, the stylesheet's rule order
// decides, not the order of names in this string.
#define TORVEL_SMALL_SIZE " h-8 gap-1.5 rounded-md px-3 has-[>svg]:px-2.5"

// The base alone has no colours and no size, so a button using it must bring both.
inline constexpr std::string_view kButtonBaseClass = TORVEL_BUTTON_BASE;
inline constexpr std::string_view PRIMARY_BUTTON_CLASS = TORVEL_BUTTON_BASE TORVEL_PRIMARY_VARIANT TORVEL_DEFAULT_SIZE;
inline constexpr std::string_view GHOST_BUTTON_CLASS = TORVEL_BUTTON_BASE TORVEL_GHOST_VARIANT TORVEL_DEFAULT_SIZE;
// Its colours are written in place because no other button shares them; the leading space
// separates them from the base.
inline constexpr std::string_view DESTRUCTIVE_BUTTON_CLASS =
    TORVEL_BUTTON_BASE " bg-destructive text-white hover:bg-destructive/90 dark:bg-destructive/60" TORVEL_DEFAULT_SIZE;
inline constexpr std::string_view SMALL_PRIMARY_BUTTON_CLASS =
    TORVEL_BUTTON_BASE TORVEL_PRIMARY_VARIANT TORVEL_SMALL_SIZE;
inline constexpr std::string_view SMALL_GHOST_BUTTON_CLASS = TORVEL_BUTTON_BASE TORVEL_GHOST_VARIANT TORVEL_SMALL_SIZE;

#undef TORVEL_BUTTON_BASE
#undef TORVEL_PRIMARY_VARIANT
#undef TORVEL_GHOST_VARIANT
#undef TORVEL_DEFAULT_SIZE
#undef TORVEL_SMALL_SIZE

// Differs from the success box in the text colour alone, so a layout change belongs in both.
inline constexpr std::string_view ERROR_ALERT_CLASS =
    "relative w-full rounded-lg border px-4 py-3 text-sm bg-card text-destructive";
inline constexpr std::string_view SUCCESS_ALERT_CLASS =
    "relative w-full rounded-lg border px-4 py-3 text-sm bg-card text-success";
// The disabled looks depend on the surrounding markup: an ancestor marked group with data-disabled
// set to true, or a disabled earlier sibling marked peer.
inline constexpr std::string_view LABEL_CLASS =
    "flex items-center gap-2 text-sm leading-none font-medium select-none "
    "group-data-[disabled=true]:pointer-events-none group-data-[disabled=true]:opacity-50 "
    "peer-disabled:cursor-not-allowed peer-disabled:opacity-50";
// The aria-invalid classes take effect through the attribute alone, which the connect page adds
// when an error comes back with an address. No separate error class is needed.
inline constexpr std::string_view INPUT_CLASS =
    "h-9 w-full min-w-0 rounded-md border border-input bg-transparent px-3 py-1 text-base shadow-xs "
    "transition-[color,box-shadow] outline-none selection:bg-primary selection:text-primary-foreground "
    "file:inline-flex file:h-7 file:border-0 file:bg-transparent file:text-sm file:font-medium "
    "file:text-foreground placeholder:text-muted-foreground disabled:pointer-events-none "
    "disabled:cursor-not-allowed disabled:opacity-50 md:text-sm dark:bg-input/30 focus-visible:border-ring "
    "focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 "
    "focus-visible:ring-offset-background aria-invalid:border-destructive aria-invalid:ring-destructive/20 "
    "dark:aria-invalid:ring-destructive/40";
inline constexpr std::string_view LINK_CLASS = "text-primary-text underline-offset-4 hover:underline";

// Sends each data-busy form once and shows the pressed button's data-busy text.
inline constexpr std::string_view BUSY_FORMS_SCRIPT =
    "document.querySelectorAll('form[data-busy]').forEach(function(f){f.addEventListener('submit',function(e){"
    "if(f.dataset.sent){e.preventDefault();return}f.dataset.sent='1';var b=e.submitter;if(b){b.setAttribute("
    "'aria-busy','true');if(b.dataset.busy)b.textContent=b.dataset.busy}})})";

// How this computer's entry names the local stack's status.
std::string local_status_label(const local::LocalStackStatus& status);

}  // namespace torvel::server
