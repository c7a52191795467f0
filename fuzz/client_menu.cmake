tarvel_fuzz(client_menu SOURCES client_menu_fuzz.cpp DEPS tarvel_clients)
