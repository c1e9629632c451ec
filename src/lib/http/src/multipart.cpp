// Multipart form bodies.
