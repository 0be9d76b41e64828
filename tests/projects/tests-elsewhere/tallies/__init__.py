def tally(marks: str) -> int:
    return marks.count("|")
