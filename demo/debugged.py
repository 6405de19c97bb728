"""A small program for the debugging demos: the price of a basket, less its best
discount."""


def unit_price(item):
    prices = {"apple": 3, "bread": 12, "cheese": 25}
    return prices.get(item, 10)


def total_price(basket):
    total = 0
    for item, count in basket:
        price = unit_price(item)
        total += price * count
    return total


def discounts(total):
    for rate in (5, 10):
        yield total * rate // 100


def main():
    basket = [("apple", 4), ("bread", 1), ("cheese", 2)]
    total = total_price(basket)
    best = max(discounts(total))
    print("total %d, best discount %d" % (total, best))
    return total - best


if __name__ == "__main__":
    main()
