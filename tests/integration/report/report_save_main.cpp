// kb-report-save BASE REPORT.json [ACCESS]: saves a stored-form report into BASE/reports
// through save_report, as the report tool would, and prints the saved-report record.
// A test program: the integration tests place reports with it.
#include <iostream>

#include "core/files.h"
#include "core/json.h"
#include "report/report_doc.h"
#include "report/store.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: kb-report-save BASE REPORT.json [ACCESS]\n";
    return 2;
  }
  try {
    const kb::json stored = kb::core::parse_json(kb::core::read_file(argv[2]));
    const kb::report::ReportDoc report = kb::report::ReportDoc::from_json(stored);
    const kb::json record = kb::report::save_report(argv[1], report, argc == 4 ? argv[3] : "*");
    std::cout << kb::core::dump_compact(record) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kb-report-save: " << e.what() << "\n";
    return 1;
  }
}
