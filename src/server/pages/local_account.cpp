/*
 * Asks for the local stack's admin account, checks what was typed and hands it to the start
 * action. Whether an account is still needed is worked out from files in the stack directory and
 * the pending account on the stack, so storing that account also closes the form to later posts.
 * The post handler lets a username from .env win over the typed one, shows the form again on the
 * first broken rule, and otherwise stores the account before it starts the stack. Password
 * characters are judged by Unicode properties, code point by code point, while usernames are plain
 * ASCII.
 */
#include "server/pages/local_account.hpp"


#include "base/icu_library.hpp"
#include "base/text.hpp"
#include "local/local_actions.hpp"
#include "local/stack_files.hpp"
#include "server/blocking_pool.hpp"
#include "server/page.hpp"
#include "server/pages/server_pages.hpp"
#include "server/pages/style.hpp"

namespace torvel::server {
namespace {

// The selectors look for data-slot=input-group-control and data-align=inline-end, so those
// attributes in password_field must keep these exact values or the focus ring and padding are
// lost.
constexpr std::string_view kInputGroupClass =
    "group/input-group relative flex w-full items-center rounded-md border border-input shadow-xs "
    "transition-[color,box-shadow] outline-none dark:bg-input/30 h-9 min-w-0 "
    "has-[>[data-align=inline-end]]:[&>input]:pr-2 "
    "has-[[data-slot=input-group-control]:focus-visible]:border-ring "
    "has-[[data-slot=input-group-control]:focus-visible]:ring-2 "
    "has-[[data-slot=input-group-control]:focus-visible]:ring-ring "
    "has-[[data-slot=input-group-control]:focus-visible]:ring-offset-2 "
    "has-[[data-slot=input-group-control]:focus-visible]:ring-offset-background";
// The input gives up its own border, shadow and focus ring, since the surrounding group draws them
// around input and button together.
constexpr std::string_view kInputGroupControlClass =
    "h-9 w-full min-w-0 border-input px-3 py-1 text-base transition-[color,box-shadow] outline-none "
    "selection:bg-primary selection:text-primary-foreground file:inline-flex file:h-7 file:border-0 "
    "file:bg-transparent file:text-sm file:font-medium file:text-foreground placeholder:text-muted-foreground "
    "disabled:pointer-events-none disabled:cursor-not-allowed disabled:opacity-50 md:text-sm "
    "focus-visible:border-ring focus-visible:ring-ring focus-visible:ring-offset-background "
    "aria-invalid:border-destructive aria-invalid:ring-destructive/20 dark:aria-invalid:ring-destructive/40 flex-1 "
    "rounded-none border-0 bg-transparent shadow-none focus-visible:ring-0 focus-visible:ring-offset-0 "
    "dark:bg-transparent";
constexpr std::string_view kInputGroupAddonClass =
    "flex h-auto cursor-text items-center justify-center gap-2 py-1.5 text-sm font-medium text-muted-foreground "
    "select-none order-last pr-3 has-[>button]:mr-[-0.45rem]";
constexpr std::string_view kPasswordToggleClass =
    "shrink-0 justify-center rounded-md font-medium whitespace-nowrap "
    "transition-[color,background-color,border-color,opacity] outline-none focus-visible:ring-2 "
    "focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background "
    "disabled:pointer-events-none disabled:opacity-50 [&_svg]:pointer-events-none [&_svg]:shrink-0 "
    "[&_svg:not([class*='size-'])]:size-4 hover:bg-accent hover:text-accent-foreground dark:hover:bg-accent/50 flex "
    "items-center gap-2 text-sm shadow-none size-8 p-0 has-[>svg]:p-0";
// The variable s is true when the password was masked: the field then turns to text and
// aria-pressed to true, and the next click reverses both. Flipping hidden on both icons shows the
// right one only if exactly one of them starts hidden. The script sits in a double-quoted onclick
// attribute, so it may use single quotes only.
constexpr std::string_view kPasswordToggleScript =
    "var i=document.getElementById(this.getAttribute('aria-controls')),s=i.type==='password';i.type=s?'text':"
    "'password';this.setAttribute('aria-pressed',s);for(const v of this.querySelectorAll('svg'))v.toggleAttribute("
    "'hidden')";
constexpr std::string_view kEyeIconSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\" "
    "aria-hidden=\"true\"><path d=\"M2.062 12.348a1 1 0 0 1 0-.696 10.75 10.75 0 0 1 19.876 0 1 1 0 0 1 0 .696 "
    "10.75 10.75 0 0 1-19.876 0\"/><circle cx=\"12\" cy=\"12\" r=\"3\"/></svg>";
// The hidden attribute on the svg tag makes this the icon that starts out of sight, matching a
// field that starts masked.
constexpr std::string_view kEyeOffIconSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" "
    "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\" "
    "aria-hidden=\"true\" hidden><path d=\"M10.733 5.076a10.744 10.744 0 0 1 11.205 6.575 1 1 0 0 1 0 .696 10.747 "
    "10.747 0 0 1-1.444 2.49\"/><path d=\"M14.084 14.158a3 3 0 0 1-4.242-4.242\"/><path d=\"M17.479 17.499a10.75 "
    "10.75 0 0 1-15.417-5.151 1 1 0 0 1 0-.696 10.75 10.75 0 0 1 4.446-5.143\"/><path d=\"m2 2 20 20\"/></svg>";

// std::string's + doesn't take a string_view before C++26, so the class constants are copied
// through this.
std::string s(std::string_view v) { return std::string(v); }

// Wider than 0 to 9: "½" and the Roman numeral sign "Ⅳ" are numbers too, so they meet the digit
// rule and don't count as symbols.
bool is_number(UChar32 c) {
  const auto type = base::icu_library().char_type(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Stops at the first match and gives false for empty text. The loop moves on by the decoded
// length, so it relies on decode_utf8 reporting at least one byte for each step.
template <class Pred>
bool any_scalar(std::string_view text, Pred pred) {
  while (!text.empty()) {
    const auto d = base::decode_utf8(text);
    if (pred(static_cast<UChar32>(d.scalar))) return true;
    text.remove_prefix(d.length);
  }
  return false;
}

// Spelled out as ASCII ranges, so the locale plays no part and each byte of a letter such as "é"
// is refused.
bool username_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

bool needs_admin_account(const local::LocalStack& stack) {
  const bool has_env = local::path_present(stack.stack_dir() / local::kEnvFile);
  const bool has_marker = local::path_present(stack.stack_dir() / local::kAccountMarker);
  // A .env without the marker means the account is already settled. In the other cases, no .env or
  // .env with the marker, only a pending account makes the form unnecessary.
  if (has_env && !has_marker) return false;
  return !stack.pending_account().has_value();
}

// A name found here locks the username field on the page and overrides the posted one in
// create_local_account.
std::optional<std::string> env_admin_username(const local::LocalStack& stack) {
  if (!local::path_present(stack.stack_dir() / local::kEnvFile)) return std::nullopt;
  return local::read_env_value(stack.stack_dir(), "ADMIN_USERNAME");
}

// Spaces, punctuation and emoji count as symbols; "é" doesn't, because it is alphabetic.
bool has_symbol(std::string_view text) {
  return any_scalar(text, [](UChar32 c) {
    return !base::icu_library().has_binary_property(c, UCHAR_ALPHABETIC) && !is_number(c);
  });
}

std::optional<std::string> admin_account_problem(std::string_view username, std::string_view password,
                                                 std::string_view confirm) {
  // Bytes equal characters for a valid name, because the next loop lets only one-byte characters
  // through.
  if (username.empty() || username.size() > 64) return "Choose a username of 1 to 64 characters.";
  for (char c : username)
    if (!username_char(c)) return "Use only letters, digits, dots, dashes and underscores in the username.";
  // A limit in bytes beside the one in characters: 30 characters of three bytes each make 90 bytes
  // and are refused here, though 30 is within the 64 allowed below.
  if (password.size() > 72) return "Use at most 72 bytes.";
  // Counts code points, so twelve "é" are 12 characters in 24 bytes. Text that isn't valid UTF-8
  // has no such count and is measured in bytes.
  const std::size_t chars = base::is_valid_utf8(password) ? base::scalar_count(password) : password.size();
  if (chars < 12) return "Use at least 12 characters.";
  if (chars > 64) return "Use at most 64 characters.";
  // Goes by the Unicode property, so "é" is enough for this rule, as "É" is for the next.
  if (!any_scalar(password, [](UChar32 c) { return base::icu_library().has_binary_property(c, UCHAR_LOWERCASE) != 0; }))
    return "Add a lowercase letter.";
  if (!any_scalar(password, [](UChar32 c) { return base::icu_library().has_binary_property(c, UCHAR_UPPERCASE) != 0; }))
    return "Add an uppercase letter.";
  if (!any_scalar(password, is_number)) return "Add a digit.";
  if (!has_symbol(password)) return "Add a symbol (anything that isn’t a letter or digit).";
  // Compared last and byte by byte, so a mismatch is reported only once the password itself meets
  // the other rules.
  if (confirm != password) return "The two passwords don’t match.";
  return std::nullopt;
}

// The id serves as the input's id and form name and as the target of both the label and the toggle
// button. All three arguments go in unescaped, so they must be fixed text. The button has type
// "button" because a button without a type would submit the form.
std::string password_field(std::string_view id, std::string_view label, std::string_view attributes) {
  const std::string i(id);
  return "<label class=\"" + s(LABEL_CLASS) + "\" for=\"" + i + "\">" + s(label) + "</label>\n" +
         "<div data-slot=\"input-group\" role=\"group\" class=\"" + s(kInputGroupClass) +
         "\"><input data-slot=\"input-group-control\" class=\"" + s(kInputGroupControlClass) + "\" id=\"" + i +
         "\" name=\"" + i + "\" type=\"password\" " + s(attributes) +
         "><div role=\"group\" data-slot=\"input-group-addon\" data-align=\"inline-end\" class=\"" +
         s(kInputGroupAddonClass) + "\"><button type=\"button\" class=\"" + s(kPasswordToggleClass) +
         "\" aria-label=\"Show password\" aria-pressed=\"false\" aria-controls=\"" + i + "\" onclick=\"" +
         s(kPasswordToggleScript) + "\">" + s(kEyeIconSvg) + s(kEyeOffIconSvg) + "</button></div></div>";
}

std::string admin_account_page(const local::LocalStack& stack, std::string_view typed_username,
                               const std::optional<std::string>& error) {
  const std::string error_box =
      error ? "<p class=\"" + s(ERROR_ALERT_CLASS) + "\" role=\"alert\">" + html_escape(*error) + "</p>" : "";
  const auto status = stack.status();
  // Recognised by its wording: if the status text that begins "Waiting for you" changes, this test
  // has to change with it, or the note appears under the form.
  const std::string progress_note =
      status.state == local::LocalStackState::kWorking && !status.text.starts_with("Waiting for you")
          ? "<p class=\"hint\" role=\"status\">Meanwhile: " + html_escape(status.text) + "</p>"
          : "";
  std::string username_block;
  if (auto name = env_admin_username(stack)) {
    // Browsers don't submit a disabled input, so the hidden one carries the name; without it the
    // post would lack the required username field. The typed name plays no part in this branch.
    username_block = "<label class=\"" + s(LABEL_CLASS) + "\" for=\"username\">Username</label><input class=\"" +
                     s(INPUT_CLASS) + "\" id=\"username\" type=\"text\" value=\"" + html_escape(*name) +
                     "\" disabled><input type=\"hidden\" name=\"username\" value=\"" + html_escape(*name) + "\">";
  } else {
    // An empty typed name, as on the first visit, is filled in as "admin".
    username_block = "<label class=\"" + s(LABEL_CLASS) + "\" for=\"username\">Username</label><input class=\"" +
                     s(INPUT_CLASS) +
                     "\" id=\"username\" name=\"username\" type=\"text\" autocomplete=\"username\" spellcheck=\"false\" "
                     "required maxlength=\"64\" value=\"" +
                     (typed_username.empty() ? std::string("admin") : html_escape(typed_username)) + "\">";
  }
  // The lengths 12 and 64 repeat those in admin_account_problem and should change together.
  // Browsers count UTF-16 units and the server code points, so the two can disagree on characters
  // such as emoji, and the server decides. Neither password is filled in again after an error.
  const std::string body =
      "<h1>Create your admin account</h1>\n"
      "<p>Torvel runs on this computer, and this is the account you sign in with. Only you choose the password; the "
      "app doesn’t keep it.</p>\n" +
      error_box + "\n<form method=\"post\" action=\"/__torvel/local/account\">\n" + username_block +
      "\n<div class=\"hint\"></div>\n" +
      password_field("password", "Password",
                     "autocomplete=\"new-password\" required minlength=\"12\" maxlength=\"64\" autofocus") +
      "\n<div class=\"hint\">At least 12 characters, with an uppercase and a lowercase letter, a digit and a "
      "symbol.</div>\n" +
      password_field("confirm", "Confirm password",
                     "autocomplete=\"new-password\" required minlength=\"12\" maxlength=\"64\"") +
      "\n<div class=\"row\"><button class=\"" + s(PRIMARY_BUTTON_CLASS) +
      "\" type=\"submit\">Create account and start</button></div>\n</form>\n" + progress_note +
      "\n<p class=\"hint\">Using a server your team runs instead? <a class=\"" + s(LINK_CLASS) +
      "\" href=\"/__torvel/connect\">Connect to it</a>.</p>";
  return render_page("Create your admin account", "", body);
}

void create_local_account(const ServerState& state, Request&& request, Reply reply) {
  auto form = accepted_form(state, request, {.required = {"username", "password", "confirm"}}, reply);
  // No form means accepted_form was given the reply to answer with, so nothing more is sent here.
  if (!form) return;
  if (!state.local_stack) return reply(text_response(404, "This build has no local stack."));
  auto stack = state.local_stack;
  run_blocking([stack, form = std::move(*form), reply = std::move(reply)] {
    // Asked again at the time of the post: a form left open in a second tab after the account was
    // taken gets a 409 and doesn't replace the password chosen first.
    if (!needs_admin_account(*stack)) {
      Response r = html_response(render_page(
          "Admin account already set up", "",
          "<h1>Your admin account is already set up</h1>\n<p>Torvel on this computer already has its admin account, "
          "so that password wasn’t used. Sign in with the password you chose when you set it up.</p>\n<div "
          "class=\"row\"><a class=\"" +
              s(PRIMARY_BUTTON_CLASS) + "\" href=\"/\">Go to sign-in</a><a class=\"" + s(GHOST_BUTTON_CLASS) +
              "\" href=\"/__torvel/local\">This computer’s server</a></div>"));
      r.status = 409;
      return reply(std::move(r));
    }
    // The hidden field could hold anything by the time it is posted, so the name in .env comes
    // first. Only a typed name is trimmed.
    const std::string username = env_admin_username(*stack).value_or(std::string(base::trim(form["username"])));
    if (auto problem = admin_account_problem(username, form["password"], form["confirm"]))
      return reply(html_response(admin_account_page(*stack, username, problem)));
    // Must come before the start, so that the sequence finds the account and doesn't have to wait
    // for it.
    stack->set_pending_account(local::PendingAdminAccount{username, form["password"]});
    // The result isn't looked at, because the local page shows what the stack is doing either way.
    local::start_local_action(*stack, local::LocalAction::kStart);
    // A 303 makes the browser fetch the next page with GET, so reloading it doesn't post the
    // password again.
    reply(redirect(303, "/__torvel/local"));
  });
}

}  // namespace torvel::server
