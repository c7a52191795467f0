tarvel_fuzz(html_text SOURCES html_text_fuzz.cpp DEPS tarvel_checks_pages tarvel_text)
