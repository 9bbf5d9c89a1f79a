# The PDF layout of reports as a module (report/pdf_module.h): the server opens it on the
# first report it saves, so it starts without cairo, pango and the libraries behind them.
kb_add_module(kb-report-pdf SOURCES ${CMAKE_CURRENT_LIST_DIR}/kb_report_pdf_module.cpp LIBS kb_report_pdf)
