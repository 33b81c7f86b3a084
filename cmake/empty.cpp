// Keeps the store library buildable while it has no sources of its own.
