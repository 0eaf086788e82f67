// Declares extra_value() alone; the file includes nothing and defines nothing.
int extra_value();
