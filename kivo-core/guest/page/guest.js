// Kivo: placeholder for the guest page script.
