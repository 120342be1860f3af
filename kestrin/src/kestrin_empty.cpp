// Stands in for a source folder that has no file yet, so its library always exists.
