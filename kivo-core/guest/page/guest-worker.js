// Kivo: placeholder for the guest page worker.
