/*
 * Renders one uninstall step as a list item, escaping both its text and any error because either
 * may contain markup characters.
 */
#include "server/pages/uninstall_report.hpp"

#include "server/page.hpp"

namespace torvel::server {

std::string format_uninstall_step(const uninstall::UninstallStep& step) {
  if (!step.error) return "<li>" + html_escape(step.text) + "</li>";
  return "<li><span class=\"text-destructive\">" + html_escape(step.text) + " didn’t work: " +
         html_escape(*step.error) + "</span></li>";
}

}  // namespace torvel::server
