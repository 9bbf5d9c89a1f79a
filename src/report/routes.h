// The report read routes: GET /api/report/content (the stored ReportDoc), /api/report/file
// (a download), /api/report/list and POST /api/report/delete. Each opens a report only
// when the access seam's can_read_report allows the request's viewer against the report's
// access file; a report the viewer may not open answers exactly as a missing one.
#pragma once

#include "http/handler.h"
#include "http/route_table.h"

namespace kb::report {

// POST /api/report: a confirmation card (with `pick`) or a report, through the tool frame.
void handle_report(http::Handler& h);
void handle_report_content(http::Handler& h);
void handle_report_file(http::Handler& h);
void handle_report_list(http::Handler& h);
void handle_report_delete(http::Handler& h);

void register_routes(http::RouteTable& table);

// The MIME type of a report file by its extension.
std::string report_content_type(const std::string& file_name);
// The Content-Disposition value: the ASCII name quoted, then the display name
// percent-encoded as UTF-8.
std::string content_disposition(const std::string& ascii_name, const std::string& display_name);

}  // namespace kb::report
